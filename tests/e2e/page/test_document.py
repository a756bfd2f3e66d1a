"""The whole built page: its document, start-up states and live preview."""

import os

import pytest

# Pointed at the real host, the page always has its bridge.
REAL_HOST = bool(os.environ.get("VELORIN_TEST_PAGE_URL"))

# (selector, what, expected). what: "text" (whitespace collapsed), "value",
# "display" (computed), "attr:<name>", "class:<name>" (present or not),
# "prop:<name>", "count" (elements matching).
DOCUMENT = [
    ("html", "attr:lang", "fr"),
    ("title", "text", "Velorin"),
    ('meta[name="viewport"]', "attr:content", "width=device-width, initial-scale=1.0"),
    ("body > aside.sidebar", "count", 1),
    ("body > main.main", "count", 1),
    # Sidebar
    (".logo", "text", "Velorin"),
    ("#btn-version", "text", "v2.1.2"),  # the page script replaces the markup's "v…"
    ("#btn-version", "class:version", True),
    ("#btn-version", "attr:title", "Vérifier les mises à jour"),
    (".preview-section .section-label", "text", "Aperçu en direct"),
    ("#sidebar-stamp-canvas", "prop:width", 220),
    ("#sidebar-stamp-canvas", "prop:height", 220),
    ("#sidebar-stamp-canvas", "prop:clientWidth", 180),
    ("#preset-view-row", "display", "flex"),
    ("#preset-select option", "count", 1),
    ("#preset-select option", "text", "Mon tampon"),
    ("#preset-select option", "value", ""),
    ("#btn-add-preset", "attr:title", "Nouveau tampon"),
    ("#btn-delete-preset", "attr:title", "Supprimer"),
    ("#preset-create-row", "display", "none"),
    ("#preset-name-input", "attr:placeholder", "Nom du tampon…"),
    ("#btn-confirm-save", "attr:title", "Enregistrer"),
    ("#btn-cancel-save", "attr:title", "Annuler"),
    ("#piece-number", "value", "1"),
    ("#piece-number", "attr:min", "1"),
    ("#btn-reset", "text", "Remettre à 1"),
    ("#acc-texte .accordion-btn", "text", "Texte"),
    ("#acc-texte", "class:open", False),
    ("#acc-texte .accordion-body", "display", "none"),
    ('label[for="text-top"]', "text", "Haut (courbé)"),
    ('label[for="text-bottom"]', "text", "Bas (courbé)"),
    ('label[for="text-center"]', "text", "Mention centrale"),
    ("#text-top", "attr:placeholder", "Ilse VORANT"),
    ("#text-bottom", "attr:placeholder", "Avocate"),
    ("#text-center", "attr:placeholder", "Pièce n°"),
    ("#acc-apparence .accordion-btn", "text", "Apparence"),
    ("#acc-apparence", "class:open", False),
    ('.seg-btn[data-value="circle"]', "text", "Circulaire"),
    ('.seg-btn[data-value="circle"]', "class:active", True),
    ('.seg-btn[data-value="rect"]', "text", "Rectangulaire"),
    ('.seg-btn[data-value="rect"]', "class:active", False),
    ("#stamp-color", "value", "#000000"),
    ("#stamp-color-hex", "value", "#000000"),
    ("#stamp-color-hex", "attr:maxlength", "7"),
    ("#stamp-size", "attr:min", "20"),
    ("#stamp-size", "attr:max", "60"),
    ("#stamp-size", "value", "38"),
    ("#stamp-size-label", "text", "38 mm"),
    (".font-btn", "count", 4),
    ('.font-btn[data-font="Arial, Helvetica, sans-serif"]', "text", "Arial"),
    ('.font-btn[data-font="Arial, Helvetica, sans-serif"]', "class:active", True),
    ('.font-btn[data-font="Garamond, \'EB Garamond\', serif"]', "text", "Garamond"),
    ('.font-btn[data-font="Calibri, Candara, sans-serif"]', "text", "Calibri"),
    ('.font-btn[data-font="\'Times New Roman\', Times, serif"]', "text", "Times"),
    ('.font-btn.active', "count", 1),
    ("#rect-options", "display", "none"),
    ("#toggle-rect", "text", "Fond opaque (blanc)"),
    ("#toggle-rect", "attr:data-checked", "true"),
    ("#toggle-rect", "class:toggle-row-item", True),
    ("#circle-options", "display", "block"),
    ("#toggle-outer", "text", "Cercle extérieur opaque"),
    ("#toggle-outer", "attr:data-checked", "true"),
    ("#toggle-inner", "text", "Cercle intérieur opaque"),
    ("#toggle-inner", "attr:data-checked", "true"),
    ("#acc-position .accordion-btn", "text", "Position"),
    ('.pos-btn[data-pos="top-left"]', "text", "↖"),
    ('.pos-btn[data-pos="top-right"]', "text", "↗"),
    ('.pos-btn[data-pos="top-right"]', "class:active", True),
    ('.pos-btn[data-pos="bottom-left"]', "text", "↙"),
    ('.pos-btn[data-pos="bottom-right"]', "text", "↘"),
    (".pos-grid > *", "count", 9),
    (".pos-btn", "count", 4),
    ("#acc-position .hint", "text", "Vous pouvez aussi glisser le tampon sur le PDF."),
    ("#dest-label", "text", "Non défini"),
    ("#btn-choose-folder", "text", "Choisir…"),
    ("#pattern-select option", "count", 4),
    ("#pattern-select", "value", "Pièce n°{n:03d}"),
    ("#pattern-select option:nth-child(1)", "value", "Pièce n°{n:03d} - {nom}"),
    ("#pattern-select option:nth-child(1)", "text", "Pièce n°001 - nom original"),
    ("#pattern-select option:nth-child(2)", "text", "Pièce n°001 uniquement"),
    ("#pattern-select option:nth-child(3)", "value", "{nom}"),
    ("#pattern-select option:nth-child(3)", "text", "Nom original"),
    ("#pattern-select option:nth-child(4)", "value", "custom"),
    ("#pattern-select option:nth-child(4)", "text", "Personnalisé…"),
    ("#custom-pattern-wrap", "display", "none"),
    ("#output-pattern", "value", "Pièce n°{n:03d} - {nom}"),
    ("#custom-pattern-wrap .hint", "text", "{n} · {nom} · {date}"),
    ("#custom-pattern-wrap .hint code", "count", 3),
    ("#btn-stamp", "text", "Tamponner les PDF"),
    ("#btn-stamp", "class:btn-primary", True),
    ("#btn-stamp", "prop:disabled", True),
    # Main area
    ("#toolbar", "display", "none"),
    ("#btn-add-files", "text", "Ajouter des PDF"),
    ("#btn-prev", "text", "‹"),
    ("#page-info", "text", "1 / 1"),
    ("#btn-next", "text", "›"),
    ("#btn-zoom-out", "text", "−"),
    ("#btn-zoom-out", "attr:title", "Dézoomer"),
    ("#zoom-label", "text", "100%"),
    ("#btn-zoom-in", "text", "+"),
    ("#btn-zoom-in", "attr:title", "Zoomer"),
    ("#btn-zoom-fit", "text", "Fit"),
    ("#btn-zoom-fit", "attr:title", "Ajuster"),
    ("#drop-zone", "display", "flex"),
    ("#drop-zone .drop-title", "text", "Glissez vos pièces ici"),
    ("#drop-zone .drop-or", "text", "ou"),
    ("#btn-open-files", "text", "Sélectionner des fichiers"),
    ("#drop-zone .drop-note", "text", "Vos documents restent sur votre ordinateur"),
    ("#content-area", "display", "none"),
    ("#pieces-bar", "display", "none"),
    ("#pieces-bar .pieces-hint", "text", "⠿ Glissez pour réordonner"),
    ("#resize-handle", "display", "none"),
    ("#pdf-viewer", "display", "none"),
    ("#canvas-wrap > #pdf-canvas + #stamp-canvas", "count", 1),
    ("#pieces-bar > #file-list-items", "count", 1),
    ("#progress-overlay", "display", "none"),
    ("#progress-label", "text", "Traitement en cours…"),
    ("#progress-overlay #progress-fill", "count", 1),
    ("main + script", "attr:src", "/assets/pdf-lib.min.js"),
    ("main + script + #update-banner", "count", 1),
    ("#update-banner", "display", "none"),
    ("#update-banner", "text", "Mise à jour disponible — Cliquez pour télécharger"),
    ("#update-banner strong", "text", "Mise à jour disponible"),
    ("#update-version", "text", ""),
]

READ = """
const [rows] = arguments;
const norm = (t) => t.replace(/\\s+/g, " ").trim();
return rows.map(([sel, what]) => {
  const all = document.querySelectorAll(sel);
  if (what === "count") return all.length;
  const el = all[0];
  if (!el) return "<missing>";
  if (what === "text") return norm(el.textContent);
  if (what === "value") return el.value;
  if (what === "display") return getComputedStyle(el).display;
  if (what.startsWith("attr:")) return el.getAttribute(what.slice(5));
  if (what.startsWith("class:")) return el.classList.contains(what.slice(6));
  if (what.startsWith("prop:")) return el[what.slice(5)];
  return "<unknown check>";
});
"""


def read_document(page, rows):
    actual = page.js(READ, [[sel, what] for sel, what, _ in rows])
    return [(sel, what, exp, act) for (sel, what, exp), act in zip(rows, actual) if act != exp]


@pytest.mark.parametrize("fake_host", [False, True], ids=["plain-page", "fake-host"])
def test_document_texts_and_initial_states(page, fake_host):
    if REAL_HOST and not fake_host:
        pytest.skip("the real host always provides the bridge")
    page.open(fake_host=fake_host)
    assert read_document(page, DOCUMENT) == []
    assert page.js("return document.characterSet") == "UTF-8"
    assert page.js("return typeof PDFLib.PDFDocument.load") == "function"
    assert page.js("return 'hostBridge' in window") is fake_host


START_VALUES = [
    ("#text-top", "value", "Ilse VORANT"),
    ("#text-bottom", "value", "Avocate"),
    ("#text-center", "value", "Pièce n°"),
    ("#stamp-size", "value", "38"),
    ("#stamp-size-label", "text", "38 mm"),
    ('.seg-btn[data-value="circle"]', "class:active", True),
    ('.font-btn[data-font="Arial, Helvetica, sans-serif"]', "class:active", True),
    ("#stamp-color-hex", "value", "#000000"),
    ("#toggle-outer", "attr:data-checked", "true"),
    ("#toggle-inner", "attr:data-checked", "true"),
    ("#toggle-rect", "attr:data-checked", "true"),
    ("#preset-select option", "count", 1),
    ("#preset-select", "value", ""),
]


@pytest.mark.parametrize(
    "stored",
    [None, "not json {", "[1, 2]", ""],
    ids=["no-store", "not-json", "array", "empty-text"],
)
def test_start_without_a_usable_preset_store(page, stored):
    page.open(storage={} if stored is None else {"vlr_presets": stored})
    assert read_document(page, START_VALUES) == []
    # The live preview is drawn: a black outer ring on the preview background.
    ring = page.js(
        "const c = document.getElementById('sidebar-stamp-canvas').getContext('2d');"
        "return [Array.from(c.getImageData(2, 110, 1, 1).data), Array.from(c.getImageData(26, 110, 1, 1).data)];"
    )
    assert ring[0] == [0xF8, 0xFA, 0xFC, 255]
    assert ring[1][3] == 255 and sum(ring[1][:3]) < 200


def test_start_applies_the_first_preset_in_key_order(page):
    store = (
        '{"Litiges":{"stampType":"circle","stampSizeMm":22},'
        '"2024":{"textTop":"Maître X","stampType":"rect","font":"Calibri, Candara, sans-serif",'
        '"fillRect":false,"stampSizeMm":50,"color":"#AA0000"}}'
    )
    page.open(storage={"vlr_presets": store})
    rows = [
        ("#preset-select", "value", "2024"),
        ("#preset-select option", "count", 2),
        ("#text-top", "value", "Maître X"),
        ("#text-bottom", "value", "Avocate"),
        ("#stamp-size", "value", "50"),
        ("#stamp-size-label", "text", "50 mm"),
        ('.seg-btn[data-value="rect"]', "class:active", True),
        ('.seg-btn[data-value="circle"]', "class:active", False),
        ('.font-btn[data-font="Calibri, Candara, sans-serif"]', "class:active", True),
        (".font-btn.active", "count", 1),
        ("#toggle-rect", "attr:data-checked", "false"),
        ("#rect-options", "display", "block"),
        ("#circle-options", "display", "none"),
        ("#stamp-color-hex", "value", "#AA0000"),
    ]
    assert read_document(page, rows) == []
    # The preview shows the rectangle as the copy has it, as wide as the circle's ring
    # (0.88 of the stamp's square): its left outline at 110 - 83.6.
    px = page.js(
        "const c = document.getElementById('sidebar-stamp-canvas').getContext('2d');"
        "return Array.from(c.getImageData(0, 110, 220, 1).data);"
    )
    reds = [x for x in range(220) if px[4 * x] > 120 and px[4 * x + 1] < 60]
    assert reds and abs(reds[0] - (110 - 83.6)) <= 1.5


@pytest.mark.parametrize(
    "stored,label",
    [
        (None, "Non défini"),
        ("", "Non défini"),
        ("/home/me/Dossiers/Client/Pièces", "Client / Pièces"),
        ("/home/me/Dossiers/Client/Pièces/", "Client / Pièces"),
        ("/Pièces", "Pièces"),
    ],
)
def test_stored_destination_folder_label(page, stored, label):
    page.open(storage={} if stored is None else {"vlr_last_dest_dir": stored})
    assert page.js("return document.getElementById('dest-label').textContent") == label


def test_accordions_open_and_close_independently(page):
    page.open()
    page.driver.find_element("css selector", "#acc-texte .accordion-btn").click()
    page.driver.find_element("css selector", "#acc-position .accordion-btn").click()
    states = page.js(
        "return ['acc-texte', 'acc-apparence', 'acc-position'].map((id) => {"
        "  const el = document.getElementById(id);"
        "  return [el.classList.contains('open'), getComputedStyle(el.querySelector('.accordion-body')).display];"
        "});"
    )
    assert states == [[True, "block"], [False, "none"], [True, "block"]]
    page.driver.find_element("css selector", "#acc-texte .accordion-btn").click()
    assert page.js("return document.getElementById('acc-texte').classList.contains('open')") is False
    # Open: text fields hold values, not only placeholders, and are shown.
    page.driver.find_element("css selector", "#acc-texte .accordion-btn").click()
    assert page.driver.find_element("id", "text-top").get_property("value") == "Ilse VORANT"


PREVIEW_RING = (
    "const c = document.getElementById('sidebar-stamp-canvas').getContext('2d');"
    "return Array.from(c.getImageData(26, 110, 1, 1).data);"
)


@pytest.mark.parametrize("field", ["stamp-color", "stamp-color-hex"])
def test_live_preview_follows_a_colour_change(page, field):
    page.open()
    assert page.js(PREVIEW_RING)[:3] == [0, 0, 0] or sum(page.js(PREVIEW_RING)[:3]) < 200
    page.js(
        "const el = document.getElementById(arguments[0]);"
        "el.value = '#ff0000';"
        "el.dispatchEvent(new Event('input', {bubbles: true}));",
        field,
    )
    r, g, b, a = page.js(PREVIEW_RING)
    assert a == 255 and r > 200 and g < 60 and b < 60
    other = "stamp-color-hex" if field == "stamp-color" else "stamp-color"
    assert page.js("return document.getElementById(arguments[0]).value", other) == "#ff0000"


def test_hex_text_that_is_not_a_colour_changes_nothing(page):
    page.open()
    for text in ["#ff00", "ff0000", "#ff00zz"]:
        page.js(
            "const el = document.getElementById('stamp-color-hex');"
            "el.value = arguments[0]; el.dispatchEvent(new Event('input'));",
            text,
        )
        assert sum(page.js(PREVIEW_RING)[:3]) < 200, text
        assert page.js("return document.getElementById('stamp-color').value") == "#000000"
