"""dorvanectl and a service that asks for a token."""
import service_harness as harness
from ctl_runs import EXAMPLES, run_ctl


def test_a_service_with_a_token_serves_the_client_that_has_it(tmp_path, system_path, controller):
    token_file = tmp_path / "token"
    token_file.write_text("s3cret-token\n")
    token_file.chmod(0o600)
    guarded = harness.start_service(tmp_path, system_path, token="s3cret-token",
                                    flags=["--token-file", str(token_file),
                                           "--state-dir", str(tmp_path / "state")])
    try:
        refused = run_ctl("tasks")
        assert refused.status == 1 and "401" in refused.err, refused
        for env, args in [({"DORVANE_TOKEN": "s3cret-token"}, []),
                          ({}, ["--token-file", token_file])]:
            ran = run_ctl(*args, "run", EXAMPLES / "hello.json", env=env)
            assert ran.status == 0, ran
            assert "s3cret-token" not in ran.out + ran.err
    finally:
        harness.stop_service(guarded)
