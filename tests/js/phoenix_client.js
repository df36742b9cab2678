// The Phoenix framework's own JavaScript client (with `ws` as transport)
// against the lab simulator's service socket.
//
//   node phoenix_client.js <endpoint> conformance
//       joins the three lobbies and checks their replies and events, the
//       heartbeat and an unknown topic; prints "conformance ok" and exits 0.
//   node phoenix_client.js <endpoint> bench <round trips> <pushes> <window>
//       prints one JSON line: round-trip latency of "echo" pushes one at a
//       time, and pushes per second with <window> pushes in flight.
//
// <endpoint> is the socket's endpoint without "/websocket", e.g.
// ws://localhost:4000/cli.
"use strict";
const { Socket } = require("phoenix");
const WebSocket = require("ws");

const [, , endpoint, mode, ...args] = process.argv;

function fail(message) {
  console.error("FAIL: " + message);
  process.exit(1);
}

function joined(socket, topic) {
  return new Promise((resolve, reject) => {
    const channel = socket.channel(topic, {});
    channel
      .join()
      .receive("ok", (resp) => resolve({ channel, resp }))
      .receive("error", (resp) => reject(new Error(`join ${topic}: ${JSON.stringify(resp)}`)))
      .receive("timeout", () => reject(new Error(`join ${topic}: timeout`)));
  });
}

function push(channel, event, payload) {
  return new Promise((resolve, reject) => {
    channel
      .push(event, payload)
      .receive("ok", resolve)
      .receive("error", (resp) => reject(new Error(`${event}: ${JSON.stringify(resp)}`)))
      .receive("timeout", () => reject(new Error(`${event}: timeout`)));
  });
}

async function conformance() {
  const socket = new Socket(endpoint, {
    transport: WebSocket,
    params: { api_key: "bk-js-reference-client-000000" },
    heartbeatIntervalMs: 150,
    timeout: 3000,
  });
  let errors = 0;
  socket.onError(() => errors++);
  socket.connect();

  const sessions = await joined(socket, "sessions:lobby");
  if (!Array.isArray(sessions.resp.sessions) || sessions.resp.sessions.length < 1)
    fail("sessions:lobby join reply has no sessions: " + JSON.stringify(sessions.resp));
  console.log("sessions ok: " + sessions.resp.sessions.map((s) => s.id).join(","));

  const testing = await joined(socket, "testing:lobby");
  const types = [];
  const ended = new Promise((resolve) => {
    testing.channel.on("event", (payload) => {
      types.push(payload.type);
      if (payload.type === "automation_ended") resolve();
    });
  });
  const queued = await push(testing.channel, "run_test", { code: "print('hi')", constraints: {} });
  if (typeof queued.message !== "string") fail("run_test reply: " + JSON.stringify(queued));
  await ended;
  for (const t of ["session_started", "test_cases", "test", "automation_ended"])
    if (!types.includes(t)) fail(`no "${t}" event in ${types}`);
  console.log("run ok: " + types.join(","));

  const upload = await joined(socket, "upload:lobby");
  const url = await push(upload.channel, "request_upload_url", { metadata: { name: "app.apk" } });
  if (!url.url || !url.build_id) fail("request_upload_url reply: " + JSON.stringify(url));
  console.log("upload ok: " + url.build_id);

  const echo = await push(sessions.channel, "echo", { n: 7, s: "x" });
  if (echo.n !== 7 || echo.s !== "x") fail("echo reply: " + JSON.stringify(echo));

  await joined(socket, "nowhere:lobby").then(
    () => fail("joined an unknown topic"),
    (e) => {
      if (!String(e.message).includes("unmatched topic")) fail(e.message);
    },
  );

  // Several heartbeats go by: an unanswered one would make the client drop
  // and reconnect, which counts as an error.
  await new Promise((r) => setTimeout(r, 700));
  if (errors !== 0 || !socket.isConnected()) fail(`connection errors: ${errors}`);
  console.log("conformance ok");
  socket.disconnect();
  process.exit(0);
}

async function bench() {
  const roundTrips = Number(args[0] || 2000);
  const pipelined = Number(args[1] || 20000);
  const socket = new Socket(endpoint, { transport: WebSocket, params: { api_key: "bk-js-bench" }, timeout: 60000 });
  socket.connect();
  const { channel } = await joined(socket, "sessions:lobby");
  const payload = { n: 1, text: "round trip" };
  for (let i = 0; i < 200; i++) await push(channel, "echo", payload); // warm-up

  const samples = [];
  for (let i = 0; i < roundTrips; i++) {
    const t0 = process.hrtime.bigint();
    await push(channel, "echo", payload);
    samples.push(Number(process.hrtime.bigint() - t0) / 1000);
  }
  samples.sort((a, b) => a - b);

  // Throughput: `window` pushes in flight at any time until all are answered.
  const window = Number(args[2] || 100);
  const t0 = process.hrtime.bigint();
  let sent = 0;
  await new Promise((resolve, reject) => {
    let done = 0;
    const next = () => {
      if (sent >= pipelined) return;
      sent++;
      push(channel, "echo", payload).then(() => {
        if (++done === pipelined) resolve();
        else next();
      }, reject);
    };
    for (let i = 0; i < window; i++) next();
  });
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;

  const mean = samples.reduce((a, b) => a + b, 0) / samples.length;
  console.log(
    JSON.stringify({
      client: "phoenix.js",
      latency_us_p50: samples[Math.floor(samples.length / 2)],
      latency_us_p99: samples[Math.floor(samples.length * 0.99)],
      latency_us_mean: mean,
      pushes_per_s: pipelined / seconds,
    }),
  );
  socket.disconnect();
  process.exit(0);
}

setTimeout(() => fail("timed out"), mode === "bench" ? 300000 : 15000).unref();
(mode === "bench" ? bench() : conformance()).catch((e) => fail(e.message));
