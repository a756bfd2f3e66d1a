// The process service as the page uses it; loaded on first use.

import { callService } from "./services.js";

/**
 * Ends the application and starts it again; no answer is expected.
 * @returns {Promise<void>}
 */
export async function restart() {
  await callService("plugin:process|restart");
}
