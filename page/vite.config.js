import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { defineConfig } from "vite";

const require = createRequire(import.meta.url);
const pdfLibFile = "assets/pdf-lib.min.js";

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
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: { polyfill: false },
  },
});
