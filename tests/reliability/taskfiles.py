"""Task documents for the reliability tests: those of taskdoc, with a top block of id 0."""
import taskdoc
from taskdoc import E, block, expression, print_block  # noqa: F401  (re-exported)


def task(*default, root_id=0):
    return taskdoc.task(*default, root_id=root_id)
