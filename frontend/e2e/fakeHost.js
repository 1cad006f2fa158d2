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
  window.__KIV_HOST__ = {
    invoke(cmd, args) {
      calls.push({ cmd, args: args || {} });
      const answer = fake.config[cmd];
      if (answer === undefined) return Promise.reject(`Command ${cmd} not found`);
      if (answer && typeof answer === "object" && "reject" in answer) return Promise.reject(answer.reject);
      if (answer && typeof answer === "object" && "gate" in answer) {
        let resolve;
        const done = new Promise((r) => (resolve = r));
        gates.set(answer.gate, { resolve });
        return done.then(() => answer.value);
      }
      return Promise.resolve(answer);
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
