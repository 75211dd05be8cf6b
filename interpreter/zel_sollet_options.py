"""Stand-in option reader so that zel_rpc can be run and tested on this branch.

Parses the interpreter's four long options once, at import, into `options`.
"""
import argparse

_parser = argparse.ArgumentParser()
_parser.add_argument("--script-dir", default="bin/scripts")
_parser.add_argument("--task", required=True)
_parser.add_argument("--rpc-server", default="")
_parser.add_argument("--rc", default="")

options = _parser.parse_args()
