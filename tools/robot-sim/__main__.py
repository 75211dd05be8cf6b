"""Run the simulated robot controller until interrupted: python3 tools/robot-sim --help"""
import argparse
import logging
import math
import signal
import sys

import robot_sim


def _number(name, accept):
    """An argparse type: a finite number that accept(value) takes, called `name` in messages."""
    def parse(text):
        value = float(text)
        if not (math.isfinite(value) and accept(value)):
            raise ValueError(text)
        return value
    parse.__name__ = name  # argparse's message: "invalid positive number value: '0'"
    return parse


_positive = _number("positive number", lambda value: value > 0)
_seconds = _number("seconds", lambda value: value >= 0)
_level = _number("level", lambda value: 0 <= value <= 1)


def _error(text):
    """LEVEL:CODE:MESSAGE as one entry of the status reply's errors."""
    level, code, message = text.split(":", 2)
    if level not in robot_sim.ERROR_LEVELS:
        raise ValueError(text)
    return {"code": int(code), "message": message, "level": level}


_error.__name__ = "error"


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="robot-sim",
        description="A simulated robot controller. Serves the controller frame protocol on "
                    "ports 19204 (status), 19205 (digital outputs) and 19206 (navigation "
                    "tasks) and logs one line per request on standard error (status requests "
                    "with --verbose). Navigations, "
                    "translations and rotations move the robot's pose as long as their "
                    "distance needs; its battery drains as it works.")
    parser.add_argument("--verbose", action="store_true",
                        help="log the status requests (1100) too, not only the others")
    parser.add_argument("--host", default="127.0.0.1",
                        help="address to listen on (default: %(default)s)")
    parser.add_argument("--nav-seconds", type=_seconds, metavar="S",
                        help="running time of every navigation, translation and rotation "
                             "whatever its distance (default: as long as the distance needs)")
    parser.add_argument("--speed", type=_positive, default=robot_sim.DEFAULT_SPEED,
                        metavar="M/S", help="driving speed (default: %(default)s)")
    parser.add_argument("--turn-rate", type=_positive, default=robot_sim.DEFAULT_TURN_RATE,
                        metavar="RAD/S", help="turning speed (default: %(default)s)")
    parser.add_argument("--fail-station", metavar="NAME",
                        help="navigation tasks to this station end as failed (taskStatus 5)")
    parser.add_argument("--map", metavar="FILE",
                        help="the stations' positions, a map as PUT /api/map takes it (without "
                             "one, and for stations not on it: made-up positions)")
    parser.add_argument("--start", default=robot_sim.START_STATION, metavar="NAME",
                        help="the station the robot stands at first (default: %(default)s)")
    parser.add_argument("--battery", type=_level, default=robot_sim.DEFAULT_BATTERY,
                        metavar="LEVEL", help="battery level at start, 0 to 1 (default: "
                                              "%(default)s)")
    parser.add_argument("--charger", metavar="NAME",
                        help="the station where the robot charges while it stands there")
    faults = parser.add_argument_group("faults, for trying out a client")
    faults.add_argument("--emergency", action="store_true",
                        help="the emergency stop is pressed: nothing moves")
    faults.add_argument("--blocked", action="store_true",
                        help="the robot is blocked: nothing moves")
    faults.add_argument("--error", type=_error, action="append", default=[],
                        metavar="LEVEL:CODE:MESSAGE",
                        help="an error the robot reports, LEVEL fatal, error or warning "
                             "(repeat for more)")
    faults.add_argument("--silent", action="store_true",
                        help="read every request and never answer")
    faults.add_argument("--silent-port", type=int, action="append", default=[], metavar="PORT",
                        help="read every request on PORT and never answer, while the other "
                             "ports do (repeat for more)")
    faults.add_argument("--garbage", default="", metavar="TEXT",
                        help="send TEXT before every reply frame")
    faults.add_argument("--skip", type=int, default=0, metavar="N",
                        help="put N filler bytes before the JSON text of every reply")
    faults.add_argument("--close-after", type=int, metavar="N",
                        help="close the connection after N bytes of every reply")
    args = parser.parse_args(argv)

    try:
        robot_map = robot_sim.load_map(args.map) if args.map else None
        sim = robot_sim.RobotSim(args.host, nav_seconds=args.nav_seconds,
                                 fail_station=args.fail_station, speed=args.speed,
                                 turn_rate=args.turn_rate, battery=args.battery,
                                 charger=args.charger, robot_map=robot_map, start=args.start,
                                 faults=robot_sim.Faults(silent=args.silent,
                                                         silent_ports=frozenset(args.silent_port),
                                                         garbage=args.garbage.encode(),
                                                         skip=args.skip,
                                                         close_after=args.close_after))
    except robot_sim.MapError as err:
        parser.error(f"--map {args.map}: {err}")
    sim.robot.emergency, sim.robot.blocked = args.emergency, args.blocked
    sim.robot.errors = args.error

    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.INFO, format="%(asctime)s %(message)s", stream=sys.stderr)
    # SIGTERM ends it as cleanly as Ctrl-C.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with sim:
        try:
            signal.pause()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
