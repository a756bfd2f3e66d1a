"""The dialog object's message forms, and the dialog service's alert and confirm."""

import pytest

from conftest import ScriptError

# (code, host's answer, expected message arguments, expected result)
MESSAGE_CASES = [
    ("hostBridge.dialog.ask('Remplacer ?')", "Yes",
     {"message": "Remplacer ?", "okLabel": "Yes", "cancelLabel": "No", "buttons": ["Yes", "No"]}, True),
    ("hostBridge.dialog.ask('Remplacer ?')", "No",
     {"message": "Remplacer ?", "okLabel": "Yes", "cancelLabel": "No", "buttons": ["Yes", "No"]}, False),
    ("hostBridge.dialog.confirm('Continuer ?', 'Velorin')", "Ok",
     {"message": "Continuer ?", "title": "Velorin", "okLabel": "Ok", "cancelLabel": "Cancel",
      "buttons": ["Ok", "Cancel"]}, True),
    ("hostBridge.dialog.confirm('Continuer ?')", "Cancel",
     {"message": "Continuer ?", "okLabel": "Ok", "cancelLabel": "Cancel", "buttons": ["Ok", "Cancel"]}, False),
    # With labels of its own, the first label is the yes; the default "Ok" no longer is.
    ("hostBridge.dialog.confirm('Effacer ?', { okLabel: 'Effacer', cancelLabel: 'Garder', kind: 'warning' })",
     "Effacer",
     {"message": "Effacer ?", "kind": "warning", "okLabel": "Effacer", "cancelLabel": "Garder",
      "buttons": ["Effacer", "Garder"]}, True),
    ("hostBridge.dialog.confirm('Effacer ?', { okLabel: 'Effacer', cancelLabel: 'Garder' })", "Ok",
     {"message": "Effacer ?", "okLabel": "Effacer", "cancelLabel": "Garder", "buttons": ["Effacer", "Garder"]},
     False),
    # A dialog closed without a button.
    ("hostBridge.dialog.ask('Remplacer ?')", None,
     {"message": "Remplacer ?", "okLabel": "Yes", "cancelLabel": "No", "buttons": ["Yes", "No"]}, False),
    ("hostBridge.dialog.message(404, { title: 'Erreur', kind: 'error' })", "Ok",
     {"message": "404", "title": "Erreur", "kind": "error", "okLabel": "Ok", "buttons": ["Ok"]}, "Ok"),
]


@pytest.mark.parametrize("code,answer,expected_args,expected", MESSAGE_CASES)
def test_message_forms(page, code, answer, expected_args, expected):
    page.load()
    page.answer("plugin:dialog|message", value=answer)
    assert page.run(f"return await {code};") == expected
    calls = page.calls()
    assert [(c["address"], c["args"]) for c in calls] == [("plugin:dialog|message", expected_args)]


def test_alert_sends_the_text_and_returns_at_once(page):
    page.load()
    # The host's answer is slow: alert must not wait for it.
    page.answer("plugin:dialog|message", value="Ok", delay=500)
    result = page.run("const r = window.alert(42); return { r: r === undefined, calls: window.__calls.length };")
    assert result == {"r": True, "calls": 1}
    assert [(c["address"], c["args"]) for c in page.calls()] == [("plugin:dialog|message", {"message": "42"})]


@pytest.mark.parametrize("answer, choice", [("Ok", True), ("Cancel", False), (None, False)])
def test_confirm_answers_a_promise_of_the_choice(page, answer, choice):
    page.load()
    page.answer("plugin:dialog|message", value=answer)
    result = page.run(
        """
        const r = window.confirm("Supprimer la pièce n°3 ?");
        return { promise: r instanceof Promise, choice: await r };
        """
    )
    assert result == {"promise": True, "choice": choice}
    assert [(c["address"], c["args"]) for c in page.calls()] == [
        ("plugin:dialog|message", {"message": "Supprimer la pièce n°3 ?", "buttons": ["Ok", "Cancel"]})]


def test_confirm_refused_rejects_with_the_host_text(page):
    page.load()
    page.answer("plugin:dialog|message",
                reject={"kind": "forbidden", "message": "Command plugin:dialog|message not allowed by ACL"})
    with pytest.raises(ScriptError) as failure:
        page.run("await window.confirm('x');")
    assert str(failure.value) == "Command plugin:dialog|message not allowed by ACL"
