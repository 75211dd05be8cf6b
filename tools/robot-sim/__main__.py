"""Run the simulated robot controller until interrupted: python3 tools/robot-sim --help"""
import argparse
import logging
import signal
import sys

import robot_sim


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="robot-sim",
        description="A simulated robot controller. Serves the controller frame protocol on "
                    "ports 19204 (status), 19205 (digital outputs) and 19206 (navigation "
                    "tasks) and logs one line per request on standard error.")
    parser.add_argument("--host", default="127.0.0.1",
                        help="address to listen on (default: %(default)s)")
    parser.add_argument("--nav-seconds", type=float, default=3.0, metavar="S",
                        help="running time of every navigation task (default: %(default)s)")
    parser.add_argument("--fail-station", metavar="NAME",
                        help="navigation tasks to this station end as failed (taskStatus 5)")
    faults = parser.add_argument_group("faults, for trying out a client")
    faults.add_argument("--silent", action="store_true",
                        help="read every request and never answer")
    faults.add_argument("--garbage", default="", metavar="TEXT",
                        help="send TEXT before every reply frame")
    faults.add_argument("--skip", type=int, default=0, metavar="N",
                        help="put N filler bytes before the JSON text of every reply")
    faults.add_argument("--close-after", type=int, metavar="N",
                        help="close the connection after N bytes of every reply")
    args = parser.parse_args(argv)

    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(message)s", stream=sys.stderr)
    sim = robot_sim.RobotSim(args.host, nav_seconds=args.nav_seconds,
                             fail_station=args.fail_station,
                             faults=robot_sim.Faults(silent=args.silent,
                                                     garbage=args.garbage.encode(),
                                                     skip=args.skip,
                                                     close_after=args.close_after))
    # SIGTERM ends it as cleanly as Ctrl-C.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with sim:
        try:
            signal.pause()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
