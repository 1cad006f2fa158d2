// Installed into the page before its scripts run: a host bridge with the same
// shape as the web view's (`invoke` rejecting with a plain string, `listen`
// resolving to an unsubscribe function, `openUrl`). The test drives it through
// window.__kivFake: command answers, event emission, the calls made.
(function installFakeHost(config) {
  const handlers = new Map();
  const calls = [];
  const gates = new Map();
  const fake = {
    calls,
    config,
    opened: [],
    emit(event, payload) {
      for (const handler of [...(handlers.get(event) || [])]) handler({ event, payload });
    },
    listeners(event) {
      return (handlers.get(event) || new Set()).size;
    },
    // A command configured as {gate: name} waits until release(name).
    release(name) {
      const gate = gates.get(name);
      if (gate) gate.resolve();
    },
  };
  window.__kivFake = fake;
  // The real host has the web view download a Blob by its object URL; the
  // stand-in keeps each Blob by its URL so that a save records the bytes the
  // host would have written (as `bytes` among the call's arguments).
  const blobs = new Map();
  const createObjectURL = URL.createObjectURL.bind(URL);
  URL.createObjectURL = (object) => {
    const url = createObjectURL(object);
    if (object instanceof Blob) blobs.set(url, object);
    return url;
  };
  const answer = (cmd, args) => {
    calls.push({ cmd, args: args || {} });
    const reply = fake.config[cmd];
    if (reply === undefined) return Promise.reject(`Command ${cmd} not found`);
    if (reply && typeof reply === "object" && "reject" in reply) return Promise.reject(reply.reject);
    if (reply && typeof reply === "object" && "gate" in reply) {
      let resolve;
      const done = new Promise((r) => (resolve = r));
      gates.set(reply.gate, { resolve });
      return done.then(() => reply.value);
    }
    return Promise.resolve(reply);
  };
  window.__KIV_HOST__ = {
    invoke(cmd, args) {
      const blob = cmd === "save_audio_url" && args ? blobs.get(args.url) : undefined;
      if (!blob) return answer(cmd, args);
      return blob.arrayBuffer().then((buffer) => answer(cmd, { ...args, bytes: new Uint8Array(buffer) }));
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return Promise.resolve(() => handlers.get(event).delete(handler));
    },
    openUrl(url) {
      fake.opened.push(url);
      return Promise.resolve();
    },
  };
})
