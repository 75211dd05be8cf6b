"""dorvanectl's bash completion, as --bash-completion writes it and the package installs it: the
subcommands against those the README documents (so one left out of the program's table, and so
of its help and completion alike, is found), each one's options against its --help, and the words
after an option's value."""
import re
import subprocess

import pytest

from ctl_runs import run_ctl
from testlib import ROOT, binary

# Bash's own word breaks: a URL's colons split its word, which the script must undo.
WORD_BREAKS = " \t\n\"'><=;|&(:"


def complete(line, cwd=ROOT):
    """What bash offers for line, the cursor at its end, with the completion sourced."""
    script = run_ctl("--bash-completion").out
    program = (f'{script}\nCOMP_WORDBREAKS=$2 COMP_LINE=$1 COMP_POINT=${{#1}}\n_dorvanectl\n'
               'printf "%s\\n" "${COMPREPLY[@]}"\n')
    done = subprocess.run(["bash", "-c", program, "bash", line, WORD_BREAKS],
                          capture_output=True, text=True, cwd=cwd, timeout=30,
                          env={"PATH": f"{binary('dorvanectl').parent}:/usr/bin:/bin"})
    assert done.returncode == 0, done.stderr
    return set(done.stdout.split())


def options_in_help(*subcommand):
    """The long options --help lists (a subcommand's own: --help is the program's)."""
    text = run_ctl(*subcommand, "--help").out
    options = text.split("Options:")[1].split("\n\n")[0]
    return set(re.findall(r"(?<![\w-])--[\w-]+", options)) - ({"--help"} if subcommand else set())


def subcommands_in_help():
    text = run_ctl("--help").out
    return re.findall(r"(?m)^  (\w+) ", text.split("Subcommands:")[1])


def documented_subcommands():
    """The subcommands of the README's synopsis ("    dorvanectl pause | continue | cancel [ID]")."""
    readme = (ROOT / "README.md").read_text()
    synopsis = readme.split("## dorvanectl, the command-line client")[1].split("\n## ")[0]
    names = set()
    for line in synopsis.splitlines():
        if line.startswith("    dorvanectl "):
            words = line.split("#")[0].split()[1:]
            names.add(words[0])
            while len(words) > 2 and words[1] == "|":
                words = words[2:]
                names.add(words[0])
    return names


def test_every_documented_subcommand_is_in_help_and_completes():
    commands = documented_subcommands()
    assert {"run", "follow", "continue", "cancel", "blocks"} <= commands
    assert set(subcommands_in_help()) == commands
    global_options = options_in_help()
    assert complete("dorvanectl ") == commands | global_options
    for command in commands:
        assert complete(f"dorvanectl {command} -") == options_in_help(command) | global_options, \
            command


@pytest.mark.parametrize("line, offered", [
    # The subcommand is found after global options and their values, a URL with colons too.
    ("dorvanectl --url http://127.0.0.1:56790 --timeout 5 ta", {"tasks"}),
    ("dorvanectl --json follow --c", {"--cancel-on-exit"}),
    # An option's value is the user's to write.
    ("dorvanectl run --arg ", set()),
    ("dorvanectl tasks --limit ", set()),
    # Only the part after the URL's last colon is replaced.
    ("dorvanectl --url http://localhost:5", {"56790"}),
    ("dorvanectl run examples/hel", {"examples/hello.json"}),
    ("dorvanectl validate examples/no", set()),
])
def test_words_complete_by_their_place_on_the_line(line, offered):
    assert complete(line) == offered


def test_block_types_come_from_the_service(system):
    assert complete("dorvanectl blocks Pri") == {"PrintBp"}
    assert complete("dorvanectl --url http://127.0.0.1:9 blocks Pri") == set()

