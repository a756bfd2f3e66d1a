"""The progress channel: every message once, in index order, and released after its end."""

import json

import pytest


def m(index, message):
    return {"index": index, "message": message}


def end(index):
    return {"index": index, "end": True}


# (host messages in arrival order, messages the handler gets, released afterwards)
CASES = [
    ([m(1, "b"), m(0, "a"), end(2)], ["a", "b"], True),
    ([end(2), m(1, "b"), m(0, "a")], ["a", "b"], True),
    ([m(0, "a"), m(2, "c"), end(3), m(1, "b")], ["a", "b", "c"], True),
    ([end(0)], [], True),
    ([m(0, "a"), m(1, "b")], ["a", "b"], False),
    ([m(1, "b"), end(2)], [], False),
    ([m(0, "a"), m(0, "again"), m(1, "b")], ["a", "b"], False),
    ([m(1, "b"), m(1, "b twice"), m(0, "a")], ["a", "b twice"], False),
    ([m(0, {"event": "Started", "data": {"contentLength": None}}), end(1)],
     [{"event": "Started", "data": {"contentLength": None}}], True),
]


@pytest.mark.parametrize("messages,expected,released", CASES)
def test_channel_delivers_in_index_order(page, messages, expected, released):
    page.load()
    result = page.run(
        f"""
        const got = [];
        const channel = new hostBridge.core.Channel();
        // Set after creation, as the page does.
        channel.onmessage = (message) => got.push(message);
        for (const message of {json.dumps(messages)}) window.__deliver(channel.id, message);
        const late = window.__deliver(channel.id, {{ index: 99, message: "late" }});
        return {{ got, released: window.__unregistered.includes(channel.id), late,
                 json: JSON.stringify({{ onEvent: channel }}), id: channel.id }};
        """
    )
    assert result["got"] == expected
    assert result["released"] is released
    assert result["late"] is not released
    assert result["json"] == json.dumps({"onEvent": f"__CHANNEL__:{result['id']}"}, separators=(",", ":"))


def test_a_throwing_handler_does_not_stop_the_messages_behind_it(page):
    page.load()
    result = page.run(
        """
        const got = [];
        const channel = new hostBridge.core.Channel((message) => {
          got.push(message);
          if (message === "a") throw new Error("handler failed");
        });
        window.__deliver(channel.id, { index: 1, message: "b" });
        window.__deliver(channel.id, { index: 0, message: "a" });
        window.__deliver(channel.id, { index: 2, end: true });
        await new Promise((r) => setTimeout(r, 10));
        return { got, released: window.__unregistered.includes(channel.id), errors: window.__errors };
        """
    )
    assert result["got"] == ["a", "b"]
    assert result["released"] is True
    assert result["errors"] == ["Error: handler failed"]


def test_update_download_progress_reaches_the_handler_in_order(page):
    page.load()
    page.answer("plugin:updater|check", value={"rid": 7, "currentVersion": "2.1.2", "version": "2.2.0",
                                                "date": None, "body": None, "rawJson": {}})
    page.answer("plugin:updater|download_and_install", value=None, delay=50)
    result = page.run(
        """
        const got = [];
        const update = await hostBridge.updater.check();
        const running = update.downloadAndInstall((event) => got.push(event));
        const id = Number(window.__calls[1].args.onEvent.split(":")[1]);
        window.__deliver(id, { index: 1, message: { event: "Progress", data: { chunkLength: 10 } } });
        window.__deliver(id, { index: 0, message: { event: "Started", data: { contentLength: 10 } } });
        window.__deliver(id, { index: 3, end: true });
        window.__deliver(id, { index: 2, message: { event: "Finished" } });
        await running;
        return { got, released: window.__unregistered.includes(id) };
        """
    )
    assert result == {
        "got": [
            {"event": "Started", "data": {"contentLength": 10}},
            {"event": "Progress", "data": {"chunkLength": 10}},
            {"event": "Finished"},
        ],
        "released": True,
    }
