// Draws a run's stamp pictures off the page, as the stamping worker does.

import { picturesOf } from "/page/src/stamp.js";

self.onmessage = ({ data }) => {
  try {
    const make = picturesOf(data.drawing);
    self.postMessage({ ok: true, pictures: data.numbers.map((n) => make(n)) });
  } catch (error) {
    self.postMessage({ ok: false, error: String(error) });
  }
};
