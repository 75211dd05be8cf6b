"""Builders of task file documents for the test suites."""


class E(str):
    """The text of an "Expression" parameter; any other value becomes a "Simple" parameter."""


def param(value):
    if isinstance(value, E):
        return {"type": "Expression", "value": str(value)}
    return {"type": "Simple", "value": value}


def block(id, block_type, /, name=None, children=None, **params):
    obj = {"id": id, "blockType": block_type}
    if name is not None:
        obj["name"] = name
    if params:
        obj["inputParams"] = {key: param(value) for key, value in params.items()}
    if children is not None:
        obj["children"] = children
    return obj


def task(*default, variables=(), root_id=1):
    """A task whose top block, id root_id, runs the given blocks."""
    doc = {"rootBlock": block(root_id, "RootBp", "root", {"default": list(default)})}
    if variables:
        doc["taskVariables"] = [{"name": name} for name in variables]
    return doc


def print_block(id, message, name=None):
    return block(id, "PrintBp", name, message=message)


def expression(id, text, name=None):
    return block(id, "ExpressionBp", name, expression=E(text))
