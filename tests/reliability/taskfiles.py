"""Builders of task file documents for the reliability tests."""


def param(value, expression=False):
    return {"type": "Expression" if expression else "Simple", "value": value}


def block(id, block_type, name=None, children=None, **params):
    """A block; each parameter is a value, or an expression given as ("expr", text)."""
    obj = {"id": id, "blockType": block_type}
    if name is not None:
        obj["name"] = name
    if params:
        obj["inputParams"] = {
            key: param(value[1], True) if isinstance(value, tuple) else param(value)
            for key, value in params.items()}
    if children is not None:
        obj["children"] = children
    return obj


def task(*default, root_id=0):
    """A task whose top block runs the given blocks."""
    return {"rootBlock": block(root_id, "RootBp", "root", {"default": list(default)})}


def print_block(id, message):
    return block(id, "PrintBp", message=message)


def expression(id, text):
    return block(id, "ExpressionBp", expression=("expr", text))


def ended(info):
    """Whether a taskInfo says the task is over: neither running (1) nor paused (2)."""
    return info["status"] not in (1, 2)
