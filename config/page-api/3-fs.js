// Page API script 3: the file service's object on `hostBridge`.
(function () {
  "use strict";
  if (!("hostBridge" in globalThis)) return;
  const { core, path: pathApi } = globalThis.hostBridge;
  const { Channel, Resource } = core;

  const SeekMode = Object.freeze({ Start: 0, Current: 1, End: 2 });

  // Paths may be given as file: URLs; the host converts them.
  function pathText(path) {
    return path instanceof URL ? path.toString() : path;
  }

  // In the form of the host's own errors: the page decides on `kind`.
  function failure(kind, message) {
    const error = { kind, message };
    Object.defineProperty(error, "toString", { value: () => error.message });
    return Object.freeze(error);
  }

  // Raw-byte answers come as an ArrayBuffer; a JSON answer carries a list of numbers.
  function toBytes(answer) {
    if (answer instanceof ArrayBuffer) return new Uint8Array(answer);
    if (ArrayBuffer.isView(answer)) {
      return new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength);
    }
    if (Array.isArray(answer)) return Uint8Array.from(answer);
    throw failure("io", "the file service answered no bytes");
  }

  function bodyBytes(data) {
    if (data instanceof ArrayBuffer || ArrayBuffer.isView(data)) return data;
    if (Array.isArray(data)) return Uint8Array.from(data);
    throw failure("invalid-argument", "file content must be bytes");
  }

  function writeHeaders(path, options) {
    return {
      headers: {
        path: encodeURIComponent(pathText(path)),
        options: JSON.stringify(options ?? {}),
      },
    };
  }

  function toFileInfo(info) {
    const date = (value) => (value === null || value === undefined ? null : new Date(value));
    return {
      ...info,
      mtime: date(info.mtime),
      atime: date(info.atime),
      birthtime: date(info.birthtime),
    };
  }

  class FileHandle extends Resource {
    /** Reads into `buffer`; answers the count of bytes read, or null at the end of the file. */
    async read(buffer) {
      if (buffer.byteLength === 0) return 0;
      const bytes = toBytes(await core.invoke("plugin:fs|read", { rid: this.rid, len: buffer.byteLength }));
      if (bytes.byteLength === 0) return null;
      new Uint8Array(buffer.buffer ?? buffer, buffer.byteOffset ?? 0, buffer.byteLength).set(bytes);
      return bytes.byteLength;
    }

    async write(data) {
      return core.invoke("plugin:fs|write", bodyBytes(data), { headers: { rid: String(this.rid) } });
    }

    async seek(offset, whence) {
      return core.invoke("plugin:fs|seek", { rid: this.rid, offset, whence });
    }

    async stat() {
      return toFileInfo(await core.invoke("plugin:fs|fstat", { rid: this.rid }));
    }

    async truncate(len) {
      return core.invoke("plugin:fs|ftruncate", { rid: this.rid, len });
    }
  }

  async function readFile(path, options) {
    return toBytes(await core.invoke("plugin:fs|read_file", { path: pathText(path), options }));
  }

  async function readTextFile(path, options) {
    const answer = await core.invoke("plugin:fs|read_text_file", { path: pathText(path), options });
    return typeof answer === "string" ? answer : new TextDecoder().decode(toBytes(answer));
  }

  // The host answers each next line as text, and null after the last one.
  async function readTextFileLines(path, options) {
    const rid = await core.invoke("plugin:fs|read_text_file_lines", { path: pathText(path), options });
    const lines = new Resource(rid);
    let done = false;
    return {
      [Symbol.asyncIterator]() {
        return this;
      },
      async next() {
        if (done) return { done: true, value: undefined };
        const line = await core.invoke("plugin:fs|read_text_file_lines_next", { rid });
        if (line === null) {
          done = true;
          return { done: true, value: undefined };
        }
        return { done: false, value: line };
      },
      async return() {
        if (!done) {
          done = true;
          await lines.close();
        }
        return { done: true, value: undefined };
      },
    };
  }

  async function writeFile(path, data, options) {
    return core.invoke("plugin:fs|write_file", bodyBytes(data), writeHeaders(path, options));
  }

  async function writeTextFile(path, data, options) {
    const bytes = new TextEncoder().encode(String(data));
    return core.invoke("plugin:fs|write_text_file", bytes, writeHeaders(path, options));
  }

  async function open(path, options) {
    return new FileHandle(await core.invoke("plugin:fs|open", { path: pathText(path), options }));
  }

  async function create(path, options) {
    return new FileHandle(await core.invoke("plugin:fs|create", { path: pathText(path), options }));
  }

  async function copyFile(fromPath, toPath, options) {
    return core.invoke("plugin:fs|copy_file", {
      fromPath: pathText(fromPath),
      toPath: pathText(toPath),
      options,
    });
  }

  async function mkdir(path, options) {
    return core.invoke("plugin:fs|mkdir", { path: pathText(path), options });
  }

  async function readDir(path, options) {
    return core.invoke("plugin:fs|read_dir", { path: pathText(path), options });
  }

  async function remove(path, options) {
    return core.invoke("plugin:fs|remove", { path: pathText(path), options });
  }

  async function rename(oldPath, newPath, options) {
    return core.invoke("plugin:fs|rename", {
      oldPath: pathText(oldPath),
      newPath: pathText(newPath),
      options,
    });
  }

  async function stat(path, options) {
    return toFileInfo(await core.invoke("plugin:fs|stat", { path: pathText(path), options }));
  }

  async function lstat(path, options) {
    return toFileInfo(await core.invoke("plugin:fs|lstat", { path: pathText(path), options }));
  }

  async function size(path) {
    return core.invoke("plugin:fs|size", { path: pathText(path) });
  }

  async function truncate(path, len, options) {
    return core.invoke("plugin:fs|truncate", { path: pathText(path), len, options });
  }

  async function exists(path, options) {
    return core.invoke("plugin:fs|exists", { path: pathText(path), options });
  }

  // Answers the function that stops the watch.
  async function startWatch(paths, callback, options, delayMs) {
    const onEvent = new Channel(callback);
    const rid = await core.invoke("plugin:fs|watch", {
      paths: [paths].flat().map(pathText),
      options: { recursive: options?.recursive, baseDir: options?.baseDir, delayMs },
      onEvent,
    });
    return () => core.invoke("plugin:fs|unwatch", { rid });
  }

  async function watch(paths, callback, options = {}) {
    return startWatch(paths, callback, options, options.delayMs ?? 2000);
  }

  async function watchImmediate(paths, callback, options = {}) {
    return startWatch(paths, callback, options, undefined);
  }

  async function startAccessingSecurityScopedResource(path) {
    return core.invoke("plugin:fs|start_accessing_security_scoped_resource", { path: pathText(path) });
  }

  async function stopAccessingSecurityScopedResource(path) {
    return core.invoke("plugin:fs|stop_accessing_security_scoped_resource", { path: pathText(path) });
  }

  Object.defineProperty(globalThis.hostBridge, "fs", {
    value: Object.freeze({
      BaseDirectory: pathApi.BaseDirectory,
      SeekMode,
      FileHandle,
      readFile,
      readTextFile,
      readTextFileLines,
      writeFile,
      writeTextFile,
      open,
      create,
      copyFile,
      mkdir,
      readDir,
      remove,
      rename,
      stat,
      lstat,
      size,
      truncate,
      exists,
      watch,
      watchImmediate,
      startAccessingSecurityScopedResource,
      stopAccessingSecurityScopedResource,
    }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
