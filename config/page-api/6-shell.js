// Page API script 6: the shell service's object on `hostBridge`.
(function () {
  "use strict";
  if (!("hostBridge" in globalThis)) return;
  const { Channel } = globalThis.hostBridge.core;
  const core = globalThis.hostBridge.core;

  class EventEmitter {
    #listeners = new Map();

    on(event, listener) {
      const list = this.#listeners.get(event) ?? [];
      list.push(listener);
      this.#listeners.set(event, list);
      return this;
    }

    addListener(event, listener) {
      return this.on(event, listener);
    }

    once(event, listener) {
      const wrapper = (...args) => {
        this.off(event, wrapper);
        listener(...args);
      };
      return this.on(event, wrapper);
    }

    off(event, listener) {
      const list = this.#listeners.get(event);
      if (list) this.#listeners.set(event, list.filter((l) => l !== listener));
      return this;
    }

    removeListener(event, listener) {
      return this.off(event, listener);
    }

    removeAllListeners(event) {
      if (event === undefined) this.#listeners.clear();
      else this.#listeners.delete(event);
      return this;
    }

    emit(event, ...args) {
      const list = [...(this.#listeners.get(event) ?? [])];
      for (const listener of list) listener(...args);
      return list.length > 0;
    }

    listenerCount(event) {
      return this.#listeners.get(event)?.length ?? 0;
    }
  }

  class Child {
    constructor(pid) {
      this.pid = pid;
    }

    // Text travels as it is, bytes as a list of numbers.
    async write(data) {
      const buffer = typeof data === "string" ? data : Array.from(data);
      return core.invoke("plugin:shell|stdin_write", { pid: this.pid, buffer });
    }

    async kill() {
      return core.invoke("plugin:shell|kill", { pid: this.pid });
    }
  }

  class Command extends EventEmitter {
    constructor(program, args = [], options = {}) {
      super();
      this.program = program;
      this.args = typeof args === "string" ? [args] : args;
      this.options = options;
      this.stdout = new EventEmitter();
      this.stderr = new EventEmitter();
    }

    static create(program, args, options) {
      return new Command(program, args, options);
    }

    static sidecar(program, args, options) {
      return new Command(program, args, { ...options, sidecar: true });
    }

    /** Starts the program; its output and end arrive as events on the command. */
    async spawn() {
      const onEvent = new Channel((event) => {
        switch (event.event) {
          case "Stdout":
            this.stdout.emit("data", event.payload);
            break;
          case "Stderr":
            this.stderr.emit("data", event.payload);
            break;
          case "Terminated":
            this.emit("close", event.payload);
            break;
          case "Error":
            this.emit("error", event.payload);
            break;
        }
      });
      const pid = await core.invoke("plugin:shell|spawn", {
        program: this.program,
        args: this.args,
        options: this.options,
        onEvent,
      });
      return new Child(pid);
    }

    /** Runs the program to its end; answers {code, signal, stdout, stderr}. */
    async execute() {
      return core.invoke("plugin:shell|execute", {
        program: this.program,
        args: this.args,
        options: this.options,
      });
    }
  }

  async function open(path, program) {
    return core.invoke("plugin:shell|open", { path, with: program });
  }

  Object.defineProperty(globalThis.hostBridge, "shell", {
    value: Object.freeze({ Command, Child, EventEmitter, open }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
