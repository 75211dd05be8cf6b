"""The interpreter's command line, read once when this module is first imported.

Every module reads the one shared `options` object; nothing writes to it afterwards.
A usage error ends the process with status 2, help with status 0.
"""
import argparse
import sys

# Printed before the help listing: the option forms the launcher accepts.
_NOTICE = ("notice:\n"
           "  虽然列出如下使用方法, 但实际上并不支持 ‘-f’, ‘-flag’, 或‘--key value’的写法.\n"
           "  只接受‘--flag’和‘--key=value’参数.\n")


def _parser(describing=False):
    parser = argparse.ArgumentParser(prog=f"python3 -m {__package__}", allow_abbrev=False)
    parser.add_argument("--script-dir", default="bin/scripts",
                        help="临时py脚本目录, 默认为 bin/scripts")
    parser.add_argument("--task", required=not describing, help="要执行的任务文件路径")
    parser.add_argument("--rpc-server", default="")
    parser.add_argument("--rc", default="")
    # The modes beside running (zel_sollet.TaskCheck, describe_main, and dry_run_main: a run on
    # a virtual clock against a simulated robot, whose value is its config file); left out of
    # the help and usage texts, which stay those of running a task.
    parser.add_argument("--check", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--describe", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--dry-run", default="", help=argparse.SUPPRESS)
    return parser


def parse_options(argv):
    """Parses argv (without the program name); exits on help and on usage errors.

    --check checks the task file instead of running it; --describe prints the block catalogue
    and needs no --task.
    """
    if "-h" in argv or "--help" in argv:
        print(_NOTICE, flush=True)
    parser = _parser(describing="--describe" in argv)
    parsed = parser.parse_args(argv)
    if parsed.check and parsed.describe:
        parser.error("--check and --describe do not go together")
    if parsed.dry_run and (parsed.check or parsed.describe):
        parser.error("--dry-run goes with neither --check nor --describe")
    return parsed


options = parse_options(sys.argv[1:])
