"""The live event stream, GET /api/events, read as a browser reads it."""
import select
import time

import pytest

from event_stream import EventStream, StreamClosed, admitted
from service_harness import ended_record, line, start_service, stop_service, wait_for

# Subscribers the service serves at once.
MAX_SUBSCRIBERS = 256


def is_end(message):
    return message.event == "ended"


def kept_events(service, task_id):
    """The task's events as the history keeps them."""
    return service.request(f"/api/tasks/{task_id}/events", method="GET").json()["events"]


def assert_in_order(messages):
    """Each message's id is the seq in its data, one above the one before."""
    seqs = [int(m.id) for m in messages]
    assert seqs == list(range(seqs[0], seqs[0] + len(seqs)))
    assert [m.json()["seq"] for m in messages] == seqs


def test_a_subscriber_sees_every_event_live_as_the_history_keeps_it(service, task_file):
    with EventStream() as stream:
        assert stream.status == 200
        assert stream.headers["content-type"] == "text/event-stream"
        assert stream.headers["cache-control"] == "no-cache"
        service.start(task_file, line(1, "0"), line(1, "0.1", "hi\r\nthere"), ["wait", "go"],
                      line(0, "0", "done"))
        # Seen while the task still waits: live, not afterwards.
        seen = stream.until(lambda m: m.json().get("log") == "hi\r\nthere")
        service.release("go")
        seen += stream.until(is_end)
    assert_in_order(seen)
    kept = kept_events(service, seen[0].json()["taskId"])
    assert [m.json() for m in seen] == kept
    assert [m.event for m in seen] == [e["kind"] for e in kept] == [
        "started", "status", "status", "status", "ended"]


@pytest.mark.parametrize("path, header", [
    ("/api/events", "last seen"),
    ("/api/events?after={last}", None),
    ("/api/events?after=0", "last seen"),  # a browser reconnects with its first URL: the header wins
])
@pytest.mark.parametrize("task_ended", [False, True])
def test_a_resumed_stream_goes_on_without_gap_or_duplicate(service, task_file, path, header,
                                                           task_ended):
    with EventStream() as stream:
        service.start(task_file, line(1, "0", "a"), line(1, "0", "b"), ["wait", "go"],
                      line(1, "0", "c"), line(0, "0"))
        seen = stream.until(lambda m: m.json().get("log") == "a")
    # Gone after "a": the events up to "b" were published meanwhile.
    task_id = seen[0].json()["taskId"]
    if task_ended:
        service.release("go")
        ended_record(service, task_id)
    last = seen[-1].id
    headers = {"Last-Event-ID": last} if header else {}
    with EventStream(path.format(last=last), headers=headers) as again:
        service.release("go")
        seen += again.until(is_end)
    assert_in_order(seen)
    assert [m.json() for m in seen] == kept_events(service, task_id)


def test_a_stream_resumes_from_the_history_kept_before_a_restart(
        service, tmp_path, task_file, standin_bin):
    service.start(task_file, line(1, "0", "before"), line(0, "0"))
    record = ended_record(service, 1)
    kept = kept_events(service, record["id"])
    stop_service(service)
    again = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"])
    try:
        with EventStream(headers={"Last-Event-ID": "0"}) as stream:
            assert [m.json() for m in stream.take(len(kept))] == kept
    finally:
        stop_service(again)


def test_a_subscriber_that_stops_reading_is_cut_off_and_resumes_without_loss(service, task_file):
    count = 60_000  # far more than a subscriber's queue and its socket buffers hold
    with EventStream(receive_buffer=4096) as slow, EventStream() as reader:
        service.start(task_file, *(line(1, "0", f"line {i}") for i in range(count)), line(0, "0"))
        # A reader that keeps reading, and resumes should a burst outrun it, gets everything.
        everything = reader.until(is_end, timeout=120, reconnect=True)
        delivered = []
        with pytest.raises(StreamClosed):
            while True:
                delivered.append(slow.next())
    assert_in_order(everything)
    assert len(everything) == count + 3
    assert 0 < len(delivered) < len(everything)
    with EventStream(headers={"Last-Event-ID": delivered[-1].id}) as resumed:
        delivered += resumed.until(is_end)
    assert [m.data for m in delivered] == [m.data for m in everything]


def test_over_the_limit_a_subscriber_is_refused_until_one_has_gone(service, task_file):
    streams = [EventStream() for _ in range(MAX_SUBSCRIBERS)]
    try:
        assert {s.status for s in streams} == {200}
        with EventStream() as refused:
            assert (refused.status, refused.headers["retry-after"]) == (503, "5")
            assert b'"code":503' in refused.body()
        streams.pop().close()
        # The service finds the subscriber gone when it next writes to it.
        service.start(task_file, line(0, "0"))

        wait_for(lambda: admitted(streams), what="a subscriber to be accepted again")
    finally:
        for stream in streams:
            stream.close()


def test_an_idle_stream_carries_a_comment_every_15_seconds(service, task_file):
    connected = time.monotonic()
    with EventStream(timeout=30) as stream:
        assert select.select([stream.sock], [], [], 20)[0], "nothing came in 20 s"
        # Not sooner either: the service's 15 s start after the connection, and lateness only
        # adds to them (the half second allows for the clocks' granularity).
        assert time.monotonic() - connected >= 14.5, "the comment came early"
        service.start(task_file, line(0, "0"))
        assert stream.next().event == "started"
        assert stream.comments == [" keep-alive"]


@pytest.mark.parametrize("value", ["abc", "-1", "1.0", ""])
def test_a_malformed_last_event_id_is_refused(service, value):
    with EventStream(headers={"Last-Event-ID": value}) as stream:
        assert stream.status == 400
        assert b'"Last-Event-ID: not a whole number' in stream.body()
