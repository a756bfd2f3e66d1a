// Page API script 7: the updater service's object on `hostBridge`.
(function () {
  "use strict";
  if (!("hostBridge" in globalThis)) return;
  const core = globalThis.hostBridge.core;
  const { Channel, Resource } = core;

  // The host takes headers as [name, value] pairs, whatever collection the caller used.
  function headerPairs(headers) {
    if (headers === undefined || headers === null) return undefined;
    const entries =
      Array.isArray(headers) ? headers
      : typeof headers.entries === "function" ? Array.from(headers.entries())
      : Object.entries(headers);
    return entries.map(([name, value]) => [String(name), String(value)]);
  }

  function withPairs(options) {
    return { ...options, headers: headerPairs(options?.headers) };
  }

  // In the form of the host's own errors: the page decides on `kind`.
  function failure(kind, message) {
    const error = { kind, message };
    Object.defineProperty(error, "toString", { value: () => error.message });
    return Object.freeze(error);
  }

  class Update extends Resource {
    #bytes = null;

    constructor(metadata) {
      super(metadata.rid);
      this.available = true;
      this.currentVersion = metadata.currentVersion;
      this.version = metadata.version;
      this.date = metadata.date;
      this.body = metadata.body;
      this.rawJson = metadata.rawJson;
    }

    /** Downloads and verifies the update; the host keeps the bytes for install(). */
    async download(onEvent, options) {
      const channel = new Channel(onEvent);
      const bytesRid = await core.invoke("plugin:updater|download", {
        ...withPairs(options),
        onEvent: channel,
        rid: this.rid,
      });
      if (this.#bytes !== null) await this.#bytes.close().catch(() => {});
      this.#bytes = new Resource(bytesRid);
    }

    async install() {
      if (this.#bytes === null) throw failure("invalid-argument", "the update has not been downloaded");
      return core.invoke("plugin:updater|install", {
        updateRid: this.rid,
        bytesRid: this.#bytes.rid,
      });
    }

    async downloadAndInstall(onEvent, options) {
      const channel = new Channel(onEvent);
      return core.invoke("plugin:updater|download_and_install", {
        ...withPairs(options),
        onEvent: channel,
        rid: this.rid,
      });
    }

    async close() {
      if (this.#bytes !== null) {
        const bytes = this.#bytes;
        this.#bytes = null;
        await bytes.close();
      }
      return super.close();
    }
  }

  async function check(options) {
    const metadata = await core.invoke("plugin:updater|check", withPairs(options));
    return metadata === null || metadata === undefined ? null : new Update(metadata);
  }

  Object.defineProperty(globalThis.hostBridge, "updater", {
    value: Object.freeze({ check, Update }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
