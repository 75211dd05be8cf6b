"""Functions the package offers to task expressions."""
import json


def println_obj_as_json_append_to_file(obj, file_path):
    """Appends obj as one line of JSON to the file at file_path (created when absent).

    Seen by expressions as orz.append_as_json. Non-ASCII characters are written as themselves;
    the text is made before the file is opened, so a value with no JSON form appends nothing.
    """
    text = json.dumps(obj, ensure_ascii=False)
    with open(file_path, "a", encoding="utf-8") as file:
        file.write(text + "\n")
