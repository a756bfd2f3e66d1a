import { test } from "node:test";
import assert from "node:assert/strict";
import { failedWith, failure, installHost } from "./fake-host.js";

const host = installHost();
const { ProgressChannel, HostResource } = await import("../../page/src/channel.js");

const msg = (index) => ({ index, message: { event: "Progress", data: { chunkLength: 100 + index } } });
const end = (index) => ({ index, end: true });

test("a channel hands each message over once, in index order, then is released", () => {
  const cases = [
    // [arrival order, indexes handed over, released after the arrival at]
    ["out of order", [msg(1), msg(0), end(2)], [0, 1], 2],
    ["end first", [end(2), msg(1), msg(0)], [0, 1], 2],
    ["in order", [msg(0), msg(1), msg(2), end(3)], [0, 1, 2], 3],
    ["nothing but the end", [end(0)], [], 0],
    ["repeats", [msg(0), msg(0), msg(2), msg(1), msg(2), end(3)], [0, 1, 2], 5],
    ["late message after the end", [msg(0), end(1), msg(1)], [0], 1],
    ["message beyond the end", [msg(3), end(2), msg(1), msg(0)], [0, 1], 3],
    ["end below the next index", [msg(0), msg(1), end(1)], [0, 1], 2],
    ["no end yet", [msg(2), msg(0)], [0], null],
  ];
  for (const [label, arrivals, expected, releasedAt] of cases) {
    const got = [];
    const channel = new ProgressChannel((message) => got.push(message.data.chunkLength - 100));
    arrivals.forEach((data, i) => {
      assert.equal(host.registered.has(channel.id), releasedAt === null || i <= releasedAt, `${label}: registered before ${i}`);
      host.send(channel.id, data);
    });
    assert.deepEqual(got, expected, label);
    assert.equal(host.registered.has(channel.id), releasedAt === null, `${label}: registered at the end`);
  }
});

test("a released channel hands nothing more over, even if the host calls it", () => {
  const got = [];
  const channel = new ProgressChannel((message) => got.push(message));
  const receive = host.receiverOf(channel.id);
  host.send(channel.id, msg(0));
  host.send(channel.id, end(1));
  receive(msg(1));
  receive(msg(5));
  assert.equal(got.length, 1);
});

test("the handler may be set after the channel is made", () => {
  const channel = new ProgressChannel();
  host.send(channel.id, msg(1));
  const got = [];
  channel.onmessage = (message) => got.push(message.data.chunkLength);
  host.send(channel.id, msg(0));
  host.send(channel.id, end(2));
  assert.deepEqual(got, [100, 101]);
});

test("a throwing handler does not hold back the messages behind it", (t) => {
  const logged = t.mock.method(console, "error", () => {});
  const got = [];
  const channel = new ProgressChannel((message) => {
    got.push(message.data.chunkLength);
    if (got.length === 1) throw new Error("handler broke");
  });
  host.send(channel.id, msg(1));
  host.send(channel.id, end(2));
  host.send(channel.id, msg(0));
  assert.deepEqual(got, [100, 101]);
  assert.equal(host.registered.has(channel.id), false);
  assert.equal(logged.mock.callCount(), 1);
});

test("a channel travels in the arguments as its id text", () => {
  const channel = new ProgressChannel();
  assert.ok(Number.isInteger(channel.id));
  assert.equal(JSON.stringify({ onEvent: channel }), `{"onEvent":"__CHANNEL__:${channel.id}"}`);
});

test("a host resource closes through resources close", async () => {
  host.requests.length = 0;
  host.answer = () => ({ json: null });
  await new HostResource(17).close();
  host.answer = () => failure("invalid-argument", "The resource id 18 is invalid.");
  await assert.rejects(new HostResource(18).close(), failedWith("invalid-argument", "The resource id 18 is invalid."));
  assert.deepEqual(host.requests.map((r) => [r.address, r.args]), [
    ["plugin:resources|close", { rid: 17 }],
    ["plugin:resources|close", { rid: 18 }],
  ]);
});
