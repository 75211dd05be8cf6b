// What the page calls a task by: its record's display name, else its label, else its file's path.

export function taskTitle(task) {
  return task.name || task.label || task.taskName || 'task ' + task.id;
}
