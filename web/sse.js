// Reads a Server-Sent Events body: what every stream of the page (/api/events, /api/robot/events)
// is read with, since fetch (unlike EventSource) can send the token and the page's mark.

// Calls onObject(value) with the data of each event of reader's body that is a JSON object,
// until the body ends; other data is left out.
export function readJsonEvents(reader, onObject) {
  return readEvents(reader, (data) => {
    let value;
    try {
      value = JSON.parse(data);
    } catch (error) {
      return;
    }
    if (value && typeof value === 'object' && !Array.isArray(value)) onObject(value);
  });
}

// Calls onData(text) with the data of each event of reader's body, until the body ends.
async function readEvents(reader, onData) {
  const decoder = new TextDecoder();
  let buffer = '';
  let data = [];
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buffer += decoder.decode(value, { stream: true });
    let end;
    while ((end = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, end).replace(/\r$/, '');
      buffer = buffer.slice(end + 1);
      if (line === '') {
        if (data.length) onData(data.join('\n'));
        data = [];
      } else if (!line.startsWith(':')) {
        const colon = line.indexOf(':');
        const field = colon < 0 ? line : line.slice(0, colon);
        if (field === 'data') data.push(colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, ''));
      }
    }
  }
}
