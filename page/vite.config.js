import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { defineConfig } from "vite";

const require = createRequire(import.meta.url);
const pdfLibFile = "assets/pdf-lib.min.js";

// The maker's version service, scheme and host only; the build passes it in.
const versionServiceUrl = process.env.VELORIN_VERSION_SERVICE_URL || "https://updates.velorin.invalid";
if (!/^https?:\/\/[^/?#]+$/.test(versionServiceUrl)) {
  throw new Error(`VELORIN_VERSION_SERVICE_URL must be scheme and host only: ${versionServiceUrl}`);
}

// pdf-lib's browser build goes out as it is, under a fixed name, for the
// plain script element of index.html (it defines the global PDFLib).
function pdfLibBrowserBuild() {
  const source = () => readFileSync(require.resolve("pdf-lib/dist/pdf-lib.min.js"));
  return {
    name: "pdf-lib-browser-build",
    configureServer(server) {
      server.middlewares.use(`/${pdfLibFile}`, (_req, res) => {
        res.setHeader("Content-Type", "text/javascript");
        res.end(source());
      });
    },
    generateBundle() {
      this.emitFile({ type: "asset", fileName: pdfLibFile, source: source() });
    },
  };
}

export default defineConfig({
  base: "/",
  plugins: [pdfLibBrowserBuild()],
  define: { __VELORIN_VERSION_SERVICE_URL__: JSON.stringify(versionServiceUrl) },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: { polyfill: false },
  },
});
