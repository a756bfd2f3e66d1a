// Page API script 1: creates `hostBridge` and the namespaces of the host's core services.
// Every member forwards to a command of the host; none does the work itself.
(function () {
  "use strict";

  // Outside the host there is no internal bridge, and the page must not believe it has one.
  if (!("__VELORIN_BRIDGE__" in globalThis)) return;
  const bridge = globalThis.__VELORIN_BRIDGE__;

  // ---- core ----

  let mockHandler = null;

  /** Calls a host command; answers its result or rejects with its error text. */
  function invoke(address, args = {}, options = {}) {
    if (mockHandler !== null) {
      const handler = mockHandler;
      return Promise.resolve().then(() => handler(address, args, options));
    }
    return bridge.invoke(address, args, options);
  }

  function transformCallback(callback, once = false) {
    return bridge.transformCallback(callback, once);
  }

  // A handler's exception must not stop delivery of the messages behind it.
  function callSafely(handler, value) {
    try {
      handler(value);
    } catch (error) {
      queueMicrotask(() => {
        throw error;
      });
    }
  }

  /** A progress channel: hands the host's messages to `onmessage` once each, in index order. */
  class Channel {
    #onmessage = () => {};
    #nextIndex = 0;
    #held = new Map();
    #endIndex = null;
    #released = false;

    constructor(onmessage) {
      if (typeof onmessage === "function") this.#onmessage = onmessage;
      this.id = bridge.transformCallback((data) => this.#receive(data));
    }

    get onmessage() {
      return this.#onmessage;
    }

    set onmessage(handler) {
      this.#onmessage = handler;
    }

    #receive(data) {
      if (this.#released || data === null || typeof data !== "object") return;
      const index = data.index;
      // Already delivered: a repeat must not reach the handler twice.
      if (!Number.isInteger(index) || index < this.#nextIndex) return;
      if ("end" in data) {
        if (index === this.#nextIndex) this.#release();
        else this.#endIndex = index;
        return;
      }
      if (index !== this.#nextIndex) {
        this.#held.set(index, data.message);
        return;
      }
      this.#deliver(data.message);
      while (!this.#released && this.#held.has(this.#nextIndex)) {
        const message = this.#held.get(this.#nextIndex);
        this.#held.delete(this.#nextIndex);
        this.#deliver(message);
      }
    }

    #deliver(message) {
      this.#nextIndex += 1;
      callSafely(this.#onmessage, message);
      if (this.#nextIndex === this.#endIndex) this.#release();
    }

    #release() {
      this.#released = true;
      this.#held.clear();
      bridge.unregisterCallback(this.id);
    }

    toJSON() {
      return `__CHANNEL__:${this.id}`;
    }
  }

  /** A record of an object the host keeps for the page under `rid`. */
  class Resource {
    #rid;

    constructor(rid) {
      this.#rid = rid;
    }

    get rid() {
      return this.#rid;
    }

    async close() {
      return invoke("plugin:resources|close", { rid: this.rid });
    }
  }

  class PluginListener {
    constructor(plugin, event, channelId) {
      this.plugin = plugin;
      this.event = event;
      this.channelId = channelId;
    }

    async unregister() {
      return invoke(`plugin:${this.plugin}|remove_listener`, {
        event: this.event,
        channelId: this.channelId,
      });
    }
  }

  async function addPluginListener(plugin, event, callback) {
    const handler = new Channel(callback);
    await invoke(`plugin:${plugin}|register_listener`, { event, handler });
    return new PluginListener(plugin, event, handler.id);
  }

  async function checkPermissions(plugin) {
    return invoke(`plugin:${plugin}|check_permissions`);
  }

  async function requestPermissions(plugin) {
    return invoke(`plugin:${plugin}|request_permissions`);
  }

  const core = Object.freeze({
    invoke,
    transformCallback,
    Channel,
    Resource,
    PluginListener,
    addPluginListener,
    checkPermissions,
    requestPermissions,
  });

  // ---- mocks ----

  const mocks = Object.freeze({
    /** Sends every call to `handler(address, args, options)` instead of the host. */
    mockIPC(handler) {
      mockHandler = handler;
    },
    clearMocks() {
      mockHandler = null;
    },
  });

  // ---- dpi ----

  class LogicalSize {
    constructor(width, height) {
      this.width = width;
      this.height = height;
    }

    toPhysical(scaleFactor) {
      return new PhysicalSize(this.width * scaleFactor, this.height * scaleFactor);
    }
  }

  class PhysicalSize {
    constructor(width, height) {
      this.width = width;
      this.height = height;
    }

    toLogical(scaleFactor) {
      return new LogicalSize(this.width / scaleFactor, this.height / scaleFactor);
    }
  }

  class LogicalPosition {
    constructor(x, y) {
      this.x = x;
      this.y = y;
    }

    toPhysical(scaleFactor) {
      return new PhysicalPosition(this.x * scaleFactor, this.y * scaleFactor);
    }
  }

  class PhysicalPosition {
    constructor(x, y) {
      this.x = x;
      this.y = y;
    }

    toLogical(scaleFactor) {
      return new LogicalPosition(this.x / scaleFactor, this.y / scaleFactor);
    }
  }

  const dpi = Object.freeze({ LogicalSize, PhysicalSize, LogicalPosition, PhysicalPosition });

  // ---- event ----

  const HostEvent = Object.freeze({
    DRAG_ENTER: "velorin://drag-enter",
    DRAG_OVER: "velorin://drag-over",
    DRAG_DROP: "velorin://drag-drop",
    DRAG_LEAVE: "velorin://drag-leave",
  });

  function eventTarget(target) {
    if (target === undefined || target === null) return { kind: "Any" };
    if (typeof target === "string") return { kind: "AnyLabel", label: target };
    return target;
  }

  /** Subscribes `handler` to a host event; answers the function that ends the subscription. */
  async function listen(event, handler, options = {}) {
    const handlerId = transformCallback(handler);
    let eventId;
    try {
      eventId = await invoke("plugin:event|listen", {
        event,
        target: eventTarget(options?.target),
        handler: handlerId,
      });
    } catch (error) {
      bridge.unregisterCallback(handlerId);
      throw error;
    }
    return async () => {
      bridge.unregisterCallback(handlerId);
      return invoke("plugin:event|unlisten", { event, eventId });
    };
  }

  async function once(event, handler, options = {}) {
    let unlisten = null;
    let fired = false;
    unlisten = await listen(
      event,
      (data) => {
        if (fired) return;
        fired = true;
        if (unlisten !== null) unlisten();
        handler(data);
      },
      options,
    );
    // The event may have come before the subscription's answer.
    if (fired) unlisten();
    return unlisten;
  }

  async function emit(event, payload) {
    return invoke("plugin:event|emit", { event, payload });
  }

  async function emitTo(target, event, payload) {
    return invoke("plugin:event|emit_to", { target: eventTarget(target), event, payload });
  }

  const eventApi = Object.freeze({ HostEvent, listen, once, emit, emitTo });

  // ---- window, webview, webviewWindow ----

  function windowCall(operation, label) {
    return invoke(`plugin:window|${operation}`, { label });
  }

  class Window {
    constructor(label) {
      this.label = label;
    }

    async innerSize() {
      const { width, height } = await windowCall("inner_size", this.label);
      return new PhysicalSize(width, height);
    }

    async outerSize() {
      const { width, height } = await windowCall("outer_size", this.label);
      return new PhysicalSize(width, height);
    }

    async innerPosition() {
      const { x, y } = await windowCall("inner_position", this.label);
      return new PhysicalPosition(x, y);
    }

    async outerPosition() {
      const { x, y } = await windowCall("outer_position", this.label);
      return new PhysicalPosition(x, y);
    }

    scaleFactor() { return windowCall("scale_factor", this.label); }
    title() { return windowCall("title", this.label); }
    isMaximized() { return windowCall("is_maximized", this.label); }
    isMinimized() { return windowCall("is_minimized", this.label); }
    isFullscreen() { return windowCall("is_fullscreen", this.label); }
    isFocused() { return windowCall("is_focused", this.label); }
    isDecorated() { return windowCall("is_decorated", this.label); }
    isResizable() { return windowCall("is_resizable", this.label); }
    isVisible() { return windowCall("is_visible", this.label); }
    isClosable() { return windowCall("is_closable", this.label); }
    isMaximizable() { return windowCall("is_maximizable", this.label); }
    isMinimizable() { return windowCall("is_minimizable", this.label); }
    isEnabled() { return windowCall("is_enabled", this.label); }
    isAlwaysOnTop() { return windowCall("is_always_on_top", this.label); }
    theme() { return windowCall("theme", this.label); }
    toggleMaximize() { return windowCall("internal_toggle_maximize", this.label); }

    listen(event, handler) {
      return listen(event, handler, { target: { kind: "Window", label: this.label } });
    }

    /** Hands every drag-and-drop of the window to `handler`; answers one function ending all four. */
    async onDragDropEvent(handler) {
      const subscriptions = [
        [HostEvent.DRAG_ENTER, ({ payload }) =>
          handler({ type: "enter", paths: payload.paths, position: toPosition(payload) })],
        [HostEvent.DRAG_OVER, ({ payload }) =>
          handler({ type: "over", position: toPosition(payload) })],
        [HostEvent.DRAG_DROP, ({ payload }) =>
          handler({ type: "drop", paths: payload.paths, position: toPosition(payload) })],
        [HostEvent.DRAG_LEAVE, () => handler({ type: "leave" })],
      ];
      const unlisteners = [];
      const unlistenAll = () => Promise.all(unlisteners.map((unlisten) => unlisten()));
      try {
        for (const [event, receive] of subscriptions) {
          unlisteners.push(await this.listen(event, receive));
        }
      } catch (error) {
        // Half a subscription would deliver drops without the enter or leave around them.
        await unlistenAll().catch(() => {});
        throw error;
      }
      return unlistenAll;
    }
  }

  function toPosition(payload) {
    const position = payload.position ?? {};
    return new PhysicalPosition(position.x, position.y);
  }

  async function webviewPosition(label) {
    const { x, y } = await invoke("plugin:webview|webview_position", { label });
    return new PhysicalPosition(x, y);
  }

  async function webviewSize(label) {
    const { width, height } = await invoke("plugin:webview|webview_size", { label });
    return new PhysicalSize(width, height);
  }

  class Webview {
    constructor(label, windowLabel) {
      this.label = label;
      this.windowLabel = windowLabel;
    }

    position() { return webviewPosition(this.label); }
    size() { return webviewSize(this.label); }
  }

  class WebviewWindow extends Window {
    position() { return webviewPosition(this.label); }
    size() { return webviewSize(this.label); }
  }

  const metadata = bridge.metadata;

  const windowApi = Object.freeze({
    Window,
    getCurrentWindow: () => new Window(metadata.currentWindow.label),
  });

  const webview = Object.freeze({
    Webview,
    getCurrentWebview: () =>
      new Webview(metadata.currentWebview.label, metadata.currentWebview.windowLabel),
  });

  const webviewWindow = Object.freeze({
    WebviewWindow,
    getCurrentWebviewWindow: () => new WebviewWindow(metadata.currentWebview.label),
  });

  // ---- app ----

  const app = Object.freeze({
    getName: () => invoke("plugin:app|name"),
    getVersion: () => invoke("plugin:app|version"),
    getIdentifier: () => invoke("plugin:app|identifier"),
    getBundleType: () => invoke("plugin:app|bundle_type"),
    supportsMultipleWindows: () => invoke("plugin:app|supports_multiple_windows"),
  });

  // ---- path ----

  const BaseDirectory = Object.freeze({
    Audio: 1,
    Cache: 2,
    Config: 3,
    Data: 4,
    LocalData: 5,
    Document: 6,
    Download: 7,
    Picture: 8,
    Public: 9,
    Video: 10,
    Resource: 11,
    Temp: 12,
    AppConfig: 13,
    AppData: 14,
    AppLocalData: 15,
    AppCache: 16,
    AppLog: 17,
    Desktop: 18,
    Executable: 19,
    Font: 20,
    Home: 21,
    Runtime: 22,
    Template: 23,
  });

  const path = Object.freeze({
    BaseDirectory,
    basename: (path, ext) => invoke("plugin:path|basename", { path, ext }),
    dirname: (path) => invoke("plugin:path|dirname", { path }),
    extname: (path) => invoke("plugin:path|extname", { path }),
    isAbsolute: (path) => invoke("plugin:path|is_absolute", { path }),
    join: (...paths) => invoke("plugin:path|join", { paths }),
    normalize: (path) => invoke("plugin:path|normalize", { path }),
    resolve: (...paths) => invoke("plugin:path|resolve", { paths }),
    resolveDirectory: (directory, path) =>
      invoke("plugin:path|resolve_directory", { directory, path }),
  });

  // ---- image ----

  // Pixels and bytes travel in JSON as lists of numbers.
  function byteList(data) {
    if (data instanceof ArrayBuffer) return Array.from(new Uint8Array(data));
    if (ArrayBuffer.isView(data)) {
      return Array.from(new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
    }
    return Array.from(data);
  }

  class Image extends Resource {
    static async new(rgba, width, height) {
      return new Image(await invoke("plugin:image|new", { rgba: byteList(rgba), width, height }));
    }

    static async fromBytes(bytes) {
      return new Image(await invoke("plugin:image|from_bytes", { bytes: byteList(bytes) }));
    }

    static async fromPath(path) {
      return new Image(await invoke("plugin:image|from_path", { path }));
    }

    async rgba() {
      const answer = await invoke("plugin:image|rgba", { rid: this.rid });
      return new Uint8Array(answer);
    }

    size() {
      return invoke("plugin:image|size", { rid: this.rid });
    }
  }

  const image = Object.freeze({ Image });

  // ---- menu ----

  // A menu item travels as its [rid, kind] pair.
  function itemRef(item) {
    return [item.rid, item.kind];
  }

  class MenuItemBase extends Resource {
    #id;
    #kind;

    constructor(rid, id, kind) {
      super(rid);
      this.#id = id;
      this.#kind = kind;
    }

    get id() {
      return this.#id;
    }

    get kind() {
      return this.#kind;
    }

    static async create(Kind, kind, options) {
      const handler = new Channel(options?.action);
      const [rid, id] = await invoke("plugin:menu|new", {
        kind,
        options: { ...options, action: undefined, items: options?.items?.map(itemRef) },
        handler,
      });
      return new Kind(rid, id, kind);
    }

    call(operation, args = {}) {
      return invoke(`plugin:menu|${operation}`, { rid: this.rid, kind: this.kind, ...args });
    }
  }

  class MenuItem extends MenuItemBase {
    static new(options) { return MenuItemBase.create(MenuItem, "MenuItem", options); }
    text() { return this.call("text"); }
    setText(text) { return this.call("set_text", { text }); }
    isEnabled() { return this.call("is_enabled"); }
    setEnabled(enabled) { return this.call("set_enabled", { enabled }); }
    setAccelerator(accelerator) { return this.call("set_accelerator", { accelerator }); }
  }

  class CheckMenuItem extends MenuItem {
    static new(options) { return MenuItemBase.create(CheckMenuItem, "Check", options); }
    isChecked() { return this.call("is_checked"); }
    setChecked(checked) { return this.call("set_checked", { checked }); }
  }

  class IconMenuItem extends MenuItem {
    static new(options) { return MenuItemBase.create(IconMenuItem, "Icon", options); }
    setIcon(icon) { return this.call("set_icon", { icon: icon instanceof Image ? icon.rid : icon }); }
  }

  class PredefinedMenuItem extends MenuItemBase {
    static new(options) { return MenuItemBase.create(PredefinedMenuItem, "Predefined", options); }
    text() { return this.call("text"); }
    setText(text) { return this.call("set_text", { text }); }
  }

  const itemKinds = {
    MenuItem,
    Check: CheckMenuItem,
    Icon: IconMenuItem,
    Predefined: PredefinedMenuItem,
  };

  class MenuContainer extends MenuItemBase {
    append(items) {
      return this.call("append", { items: [items].flat().map(itemRef) });
    }

    prepend(items) {
      return this.call("prepend", { items: [items].flat().map(itemRef) });
    }

    insert(items, position) {
      return this.call("insert", { items: [items].flat().map(itemRef), position });
    }

    remove(item) {
      return this.call("remove", { item: itemRef(item) });
    }

    removeAt(position) {
      return this.call("remove_at", { position }).then(toItem);
    }

    items() {
      return this.call("items").then((list) => list.map(toItem));
    }

    get(id) {
      return this.call("get", { id }).then(toItem);
    }

    popup(at, window) {
      return this.call("popup", { at, window: window?.label ?? null });
    }
  }

  class Submenu extends MenuContainer {
    static new(options) { return MenuItemBase.create(Submenu, "Submenu", options); }
    text() { return this.call("text"); }
    setText(text) { return this.call("set_text", { text }); }
    isEnabled() { return this.call("is_enabled"); }
    setEnabled(enabled) { return this.call("set_enabled", { enabled }); }
    setIcon(icon) { return this.call("set_icon", { icon: icon instanceof Image ? icon.rid : icon }); }
    setAsWindowsMenuForNSApp() { return this.call("set_as_windows_menu_for_nsapp"); }
    setAsHelpMenuForNSApp() { return this.call("set_as_help_menu_for_nsapp"); }
  }

  class Menu extends MenuContainer {
    static new(options) { return MenuItemBase.create(Menu, "Menu", options); }

    static async default() {
      const [rid, id] = await invoke("plugin:menu|create_default");
      return new Menu(rid, id, "Menu");
    }

    setAsAppMenu() { return this.call("set_as_app_menu"); }
    setAsWindowMenu(window) { return this.call("set_as_window_menu", { window: window?.label ?? null }); }
  }

  // The host answers items as [rid, id, kind], or null when there is none.
  function toItem(answer) {
    if (answer === null || answer === undefined) return null;
    const [rid, id, kind] = answer;
    const Kind = kind === "Submenu" ? Submenu : itemKinds[kind] ?? MenuItem;
    return new Kind(rid, id, kind);
  }

  const menu = Object.freeze({
    Menu,
    Submenu,
    MenuItem,
    CheckMenuItem,
    IconMenuItem,
    PredefinedMenuItem,
  });

  // ---- tray ----

  class TrayIcon extends Resource {
    constructor(rid, id) {
      super(rid);
      this.id = id;
    }

    static async new(options = {}) {
      const handler = new Channel(options.action);
      const { action, menu: trayMenu, icon, ...rest } = options;
      const [rid, id] = await invoke("plugin:tray|new", {
        options: {
          ...rest,
          menu: trayMenu ? itemRef(trayMenu) : undefined,
          icon: icon instanceof Image ? icon.rid : icon,
        },
        handler,
      });
      return new TrayIcon(rid, id);
    }

    static async getById(id) {
      const rid = await invoke("plugin:tray|get_by_id", { id });
      return rid === null ? null : new TrayIcon(rid, id);
    }

    static removeById(id) {
      return invoke("plugin:tray|remove_by_id", { id });
    }

    setIcon(icon) {
      return invoke("plugin:tray|set_icon", { rid: this.rid, icon: icon instanceof Image ? icon.rid : icon });
    }

    setMenu(trayMenu) {
      return invoke("plugin:tray|set_menu", { rid: this.rid, menu: trayMenu ? itemRef(trayMenu) : null });
    }

    setTooltip(tooltip) { return invoke("plugin:tray|set_tooltip", { rid: this.rid, tooltip }); }
    setTitle(title) { return invoke("plugin:tray|set_title", { rid: this.rid, title }); }
    setVisible(visible) { return invoke("plugin:tray|set_visible", { rid: this.rid, visible }); }
    setTempDirPath(path) { return invoke("plugin:tray|set_temp_dir_path", { rid: this.rid, path }); }

    setIconAsTemplate(asTemplate) {
      return invoke("plugin:tray|set_icon_as_template", { rid: this.rid, asTemplate });
    }

    setIconWithAsTemplate(icon, asTemplate) {
      return invoke("plugin:tray|set_icon_with_as_template", {
        rid: this.rid,
        icon: icon instanceof Image ? icon.rid : icon,
        asTemplate,
      });
    }

    setShowMenuOnLeftClick(onLeft) {
      return invoke("plugin:tray|set_show_menu_on_left_click", { rid: this.rid, onLeft });
    }
  }

  const tray = Object.freeze({ TrayIcon });

  globalThis.hostBridge = {
    app,
    core,
    dpi,
    event: eventApi,
    image,
    menu,
    mocks,
    path,
    tray,
    webview,
    webviewWindow,
    window: windowApi,
  };
})();
