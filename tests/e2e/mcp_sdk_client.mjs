// varnel-mcp driven by the official MCP TypeScript SDK as its client.
//
//   node mcp_sdk_client.mjs fake BIN ADDR CA DEAD_ADDR HTTP_PORT
//       every tool and every failure against the scriptable fake keeperd (fake_keeperd.py) at ADDR,
//       over stdio and over HTTP (on 127.0.0.1:HTTP_PORT), plus the raw HTTP answers with curl;
//       DEAD_ADDR is an address where nothing listens.
//   node mcp_sdk_client.mjs real BIN ADDR CA SERVER_NAME VIEWER_KEY BAD_KEY VM_ID JAIL_ID [HTTP_PORT]
//       the tools against a real keeperd that holds VM VM_ID and jail JAIL_ID.
//   node mcp_sdk_client.mjs demo BIN [ADDR CA SERVER_NAME KEY]
//       lists the tools and calls each once over stdio, printing the answers; without the rest, BIN
//       is a command that brings its own settings.
//
// Prints "ok <case>" per passed case and "FAIL <case>: <why>" per failure; exits 1 when any
// case failed.
import { spawn, execFile } from "node:child_process";
import { once } from "node:events";
import net from "node:net";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const ARG_MESSAGE = "type must be vm or jail and id must be between 1 and 256 characters";
let failures = 0;

function check(cond, what) {
  if (!cond) throw new Error(what);
}

async function testCase(name, fn) {
  try {
    await fn();
    console.log(`ok ${name}`);
  } catch (e) {
    failures++;
    console.log(`FAIL ${name}: ${e && e.stack ? e.stack : e}`);
  }
}

function baseEnv(addr, ca, key, more = {}) {
  const env = { PATH: process.env.PATH || "/usr/bin:/bin", VARNEL_MANAGER_ADDR: addr, VARNEL_API_KEY: key, ...more };
  if (ca) env.VARNEL_MANAGER_CA = ca;
  return env;
}

// A stdio client on a fresh varnel-mcp; stderr is collected.
async function stdioClient(bin, env) {
  const transport = new StdioClientTransport({ command: bin, args: [], env, stderr: "pipe" });
  const log = { text: "" };
  transport.stderr.on("data", (d) => (log.text += d.toString()));
  const client = new Client({ name: "varnel-test", version: "1.0.0" });
  await client.connect(transport);
  return { client, log, close: () => client.close() };
}

async function call(client, name, args = {}) {
  return client.callTool({ name, arguments: args }, undefined, { timeout: 30000 });
}

function errorText(result) {
  check(result.isError === true, `expected an error result, got ${JSON.stringify(result)}`);
  check(result.content.length === 1 && result.content[0].type === "text", "one text item");
  check(result.structuredContent === undefined, "no structured content with an error");
  return result.content[0].text;
}

function structured(result) {
  check(!result.isError, `expected a result, got ${JSON.stringify(result)}`);
  check(result.content.length === 1 && result.content[0].type === "text", "one text item");
  check(JSON.stringify(JSON.parse(result.content[0].text)) === JSON.stringify(result.structuredContent),
    "the text item holds the same JSON");
  return result.structuredContent;
}

async function waitFor(pred, what, ms = 60000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (pred()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// input, when given, is curl's standard input (for "--data-binary @-").
function curl(args, input) {
  return new Promise((resolve) => {
    const child = execFile("curl", ["-s", "-o", "-", "-w", "\n%{http_code}", ...args], { maxBuffer: 64 << 20 }, (err, stdout) => {
      const i = stdout.lastIndexOf("\n");
      resolve({ status: Number(stdout.slice(i + 1)), body: stdout.slice(0, i), err });
    });
    if (input !== undefined) {
      child.stdin.on("error", () => {});
      child.stdin.end(input);
    }
  });
}

// Bytes written as they stand on one connection; everything read back until the server closes it.
function rawExchange(port, bytes) {
  return new Promise((resolve) => {
    let got = "";
    const sock = net.connect(port, "127.0.0.1", () => sock.write(bytes));
    const timer = setTimeout(() => sock.destroy(), 60000);
    sock.on("data", (d) => (got += d.toString()));
    sock.on("error", () => {});
    sock.on("close", () => {
      clearTimeout(timer);
      resolve(got);
    });
  });
}

// A varnel-mcp process started by hand (HTTP mode, or raw stdio).
function startProcess(bin, args, env) {
  const child = spawn(bin, args, { env, stdio: ["pipe", "pipe", "pipe"] });
  const out = { stdout: "", stderr: "", code: null, signal: null };
  child.stdout.on("data", (d) => (out.stdout += d.toString()));
  child.stderr.on("data", (d) => (out.stderr += d.toString()));
  const exited = once(child, "exit").then(([code, signal]) => {
    out.code = code;
    out.signal = signal;
  });
  return { child, out, exited };
}

async function startHTTP(bin, env) {
  const p = startProcess(bin, ["-transport", "http"], env);
  await waitFor(() => p.out.stderr.includes("Varnel MCP listening on loopback at ") || p.out.code !== null,
    "the listening line");
  check(p.out.code === null, `varnel-mcp ended: ${p.out.stderr}`);
  return p;
}

async function httpClient(url, token) {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: "varnel-test", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

async function fakeSuite(bin, addr, ca, deadAddr, httpPort, slowPort) {
  const small = await stdioClient(bin, baseEnv(addr, ca, "small"));
  const c = small.client;

  await testCase("initialize and listTools", async () => {
    const info = c.getServerVersion();
    check(info.name === "varnel-mcp" && info.version === "0.1.0", JSON.stringify(info));
    check(c.getServerCapabilities().tools.listChanged === false, "tools.listChanged false");
    check((c.getInstructions() || "").length > 1000, "instructions");
    const { tools } = await c.listTools();
    check(tools.length === 3, `3 tools, got ${tools.length}`);
    check(JSON.stringify(tools.map((t) => t.name)) === '["list_cells","get_cell","get_cluster_health"]', "names");
    for (const t of tools) {
      check(t.annotations.readOnlyHint === true && t.annotations.openWorldHint === true, `${t.name} hints`);
      check(t.outputSchema && t.outputSchema.type === "object", `${t.name} output schema`);
      check(t.title && t.annotations.title === t.title, `${t.name} title`);
    }
  });

  await testCase("list_cells small Colony", async () => {
    const out = structured(await call(c, "list_cells"));
    check(out.truncated === false, "not truncated");
    check(JSON.stringify(out.cells.map((x) => `${x.type}:${x.id}`)) === '["vm:v1","vm:v2","jail:j1"]',
      JSON.stringify(out.cells));
    check(out.cells[0].desired_state === "VM_STATE_RUNNING" && out.cells[0].phase === "VM_PHASE_READY",
      JSON.stringify(out.cells[0]));
  });

  await testCase("get_cell answers and refusals", async () => {
    const v = structured(await call(c, "get_cell", { id: "v1", type: "vm" }));
    check(v.id === "v1" && v.type === "vm" && v.node_id === "comb1", JSON.stringify(v));
    const j = structured(await call(c, "get_cell", { id: "j1", type: "jail" }));
    check(j.id === "j1" && j.type === "jail", JSON.stringify(j));
    check(errorText(await call(c, "get_cell", { id: "j1", type: "vm" })) === "VM not found", "jail id as vm");
    check(errorText(await call(c, "get_cell", { id: "zz", type: "jail" })) === "jail not found", "jail not found");
    check(errorText(await call(c, "get_cell", { id: "j1", type: "VM" })) === ARG_MESSAGE, "type VM");
    check(errorText(await call(c, "get_cell", { id: "x".repeat(257), type: "vm" })) === ARG_MESSAGE, "257 bytes");
  });

  await testCase("arguments failing the schema are a protocol error", async () => {
    let err;
    try {
      await call(c, "get_cell", { id: "v1" });
    } catch (e) {
      err = e;
    }
    check(err && err.code === -32602, `want -32602, got ${err}`);
    err = undefined;
    try {
      await call(c, "no_such_tool");
    } catch (e) {
      err = e;
    }
    check(err && err.code === -32602, `unknown tool: want -32602, got ${err}`);
  });

  await testCase("get_cluster_health", async () => {
    const h = structured(await call(c, "get_cluster_health"));
    check(h.local_node_id === "comb1" && h.unavailable === false && h.truncated === false, JSON.stringify(h));
    check(JSON.stringify(h.nodes) ===
      '[{"node_id":"comb1","status":"healthy","dialed":true,"unknown":false},' +
      '{"node_id":"comb2","status":"unknown","dialed":false,"unknown":true}]', JSON.stringify(h.nodes));
  });

  await testCase("audit lines", async () => {
    await waitFor(() => small.log.text.includes("audit tool=get_cluster_health outcome=ok duration="), "audit line");
    check(/\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d audit tool=list_cells outcome=ok duration=\d+(ms|s|\.\d+s)\n/.test(small.log.text),
      small.log.text);
    check(small.log.text.includes("audit tool=get_cell outcome=error duration="), "error outcome");
    check(!small.log.text.includes("small"), "the key never shows");
  });
  await small.close();

  const scenarios = [
    ["201 VMs", "vms201", async (cl, log) => {
      const out = structured(await call(cl, "list_cells"));
      check(out.cells.length === 200 && out.truncated === true, `${out.cells.length} ${out.truncated}`);
      await waitFor(() => log.text.includes("audit tool=list_cells outcome=ok duration="), "audit line");
    }],
    ["150 VMs and 60 jails", "mixed", async (cl) => {
      const out = structured(await call(cl, "list_cells"));
      check(out.cells.length === 200 && out.truncated === true, "200, truncated");
      check(out.cells[149].id === "v149" && out.cells[150].id === "j0" && out.cells[199].id === "j49", "order");
    }],
    ["101 nodes", "nodes101", async (cl) => {
      const h = structured(await call(cl, "get_cluster_health"));
      check(h.nodes.length === 100 && h.truncated === true, `${h.nodes.length} ${h.truncated}`);
    }],
    ["health with an in-band error", "health3err", async (cl) => {
      const h = structured(await call(cl, "get_cluster_health"));
      check(h.unavailable === true && h.nodes.length === 3, JSON.stringify(h));
      check(!JSON.stringify(h).includes("dial timeout"), "the in-band text is not passed on");
    }],
    ["PermissionDenied", "denied", async (cl) => {
      check(errorText(await call(cl, "list_cells")) === "Varnel denied VM inventory: the API key must have the Viewer role", "list");
      check(errorText(await call(cl, "get_cell", { id: "v1", type: "vm" })) === "Varnel denied VM lookup: the API key must have the Viewer role", "get vm");
      check(errorText(await call(cl, "get_cell", { id: "j1", type: "jail" })) === "Varnel denied jail lookup: the API key must have the Viewer role", "get jail");
      check(errorText(await call(cl, "get_cluster_health")) === "Varnel denied cluster health: the API key must have the Viewer role", "health");
    }],
    ["Unauthenticated", "unauthn", async (cl) => {
      check(errorText(await call(cl, "list_cells")) === "Varnel denied VM inventory: the API key must have the Viewer role", "list");
    }],
    ["in-band errors", "inband", async (cl) => {
      check(errorText(await call(cl, "list_cells")) === "Varnel VM inventory unavailable", "list");
      check(errorText(await call(cl, "get_cell", { id: "v1", type: "vm" })) === "Varnel VM lookup unavailable", "vm");
      check(errorText(await call(cl, "get_cell", { id: "j1", type: "jail" })) === "Varnel jail lookup unavailable", "jail");
      const h = structured(await call(cl, "get_cluster_health"));
      check(h.unavailable === true && h.nodes.length === 0, JSON.stringify(h));
    }],
    ["an answer that never comes", "hang", async (cl, log) => {
      const start = Date.now();
      const text = errorText(await call(cl, "list_cells"));
      const took = Date.now() - start;
      check(text === "Varnel VM inventory unavailable (DeadlineExceeded)", text);
      check(took >= 9500 && took < 15000, `took ${took} ms`);
      await waitFor(() => /audit tool=list_cells outcome=error duration=(9\.9|10\.)\d*s/.test(log.text), `audit line in ${log.text}`);
    }],
  ];
  await Promise.all(scenarios.map(([name, key, fn]) => testCase(name, async () => {
    const s = await stdioClient(bin, baseEnv(addr, ca, key));
    try {
      await fn(s.client, s.log);
    } finally {
      await s.close();
    }
  })));

  await testCase("keeperd down: starts, then each call reports it", async () => {
    const s = await stdioClient(bin, baseEnv(deadAddr, ca, "small"));
    try {
      const text = errorText(await call(s.client, "get_cluster_health"));
      check(text === "Varnel cluster health unavailable (Unavailable)", text);
    } finally {
      await s.close();
    }
  });

  await testCase("raw stdio: bad lines answered, stdout only protocol, end of input exits 0", async () => {
    const p = startProcess(bin, [], baseEnv(addr, ca, "small"));
    p.child.stdin.write("{oops\n");
    p.child.stdin.write('[{"jsonrpc":"2.0","id":1,"method":"ping"}]\n');
    p.child.stdin.write('{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_cells"}}\n');
    p.child.stdin.end();
    await p.exited;
    check(p.out.code === 0, `exit ${p.out.code} ${p.out.signal}`);
    const lines = p.out.stdout.trimEnd().split("\n").map((l) => JSON.parse(l));
    check(lines.length === 3, p.out.stdout);
    // Each line is answered as soon as it is handled, so the order of the answers is not fixed.
    const codes = lines.filter((l) => l.error).map((l) => l.error.code).sort();
    check(JSON.stringify(codes) === "[-32600,-32700]", p.out.stdout);
    const listed = lines.find((l) => l.id === 2);
    check(listed && listed.result.structuredContent.cells.length === 3, p.out.stdout);
  });

  await testCase("raw stdio: a message nested past the bound is a parse error and the next is answered", async () => {
    const p = startProcess(bin, [], baseEnv(addr, ca, "small"));
    p.child.stdin.write('{"jsonrpc":"2.0","id":' + "[".repeat(100000) + "]".repeat(100000) + ',"method":"ping"}\n');
    p.child.stdin.write('{"jsonrpc":"2.0","id":2,"method":"ping"}\n');
    p.child.stdin.end();
    await p.exited;
    check(p.out.code === 0, `exit ${p.out.code} ${p.out.signal}`);
    const lines = p.out.stdout.trimEnd().split("\n").map((l) => JSON.parse(l));
    check(lines.length === 2, p.out.stdout);
    check(lines.some((l) => l.error && l.error.code === -32700 && l.id === null), p.out.stdout);
    check(lines.some((l) => l.id === 2 && l.result), p.out.stdout);
  });

  await testCase("raw stdio: SIGTERM exits 0", async () => {
    const p = startProcess(bin, [], baseEnv(addr, ca, "small"));
    // Its answer to a ping shows that it serves (and so watches for the signal).
    p.child.stdin.write('{"jsonrpc":"2.0","id":1,"method":"ping"}\n');
    await waitFor(() => p.out.stdout.includes("\n"), "the ping's answer");
    p.child.kill("SIGTERM");
    await p.exited;
    check(p.out.code === 0 && p.out.stdout === '{"jsonrpc":"2.0","id":1,"result":{}}\n', `exit ${p.out.code}, stdout ${p.out.stdout}`);
  });

  await testCase("bad configuration: the text on stderr, exit 1, nothing on stdout", async () => {
    const token = "k".repeat(32);
    const cases = [
      [[], { PATH: process.env.PATH }, "VARNEL_MANAGER_ADDR and VARNEL_API_KEY are required"],
      [["-transport", "sse"], baseEnv(addr, ca, "small"), 'unsupported MCP transport "sse" (use stdio or http)'],
      [["-transport", "http"], baseEnv(addr, ca, "small", { VARNEL_MCP_TOKEN: "k".repeat(31) }),
        "VARNEL_MCP_TOKEN is required for HTTP mode and must be at least 32 characters"],
      [["-transport", "http"], baseEnv(addr, ca, "small", { VARNEL_MCP_TOKEN: token, VARNEL_MCP_LISTEN: "0.0.0.0:8787" }),
        "HTTP mode only binds to loopback; expose it through a TLS reverse proxy or private tunnel"],
      [["-transport", "http"], baseEnv(addr, ca, "small", { VARNEL_MCP_TOKEN: token, VARNEL_MCP_LISTEN: ":8787" }),
        "HTTP mode only binds to loopback; expose it through a TLS reverse proxy or private tunnel"],
      [["-transport", "http"], baseEnv(addr, ca, "small", { VARNEL_MCP_TOKEN: token, VARNEL_MCP_LISTEN: "LOCALHOST:8787" }),
        "HTTP mode only binds to loopback; expose it through a TLS reverse proxy or private tunnel"],
      [[], baseEnv(addr, "/nonexistent/ca.pem", "small"), "read VARNEL_MANAGER_CA: open /nonexistent/ca.pem: no such file or directory"],
      [[], baseEnv(addr, "/etc/hostname", "small"), "VARNEL_MANAGER_CA contains no usable certificates"],
    ];
    for (const [args, env, want] of cases) {
      const p = startProcess(bin, args, env);
      p.child.stdin.end();
      await p.exited;
      check(p.out.code === 1 && p.out.stderr.endsWith(` ${want}\n`) && p.out.stdout === "",
        `${JSON.stringify(args)}: exit ${p.out.code}, stderr ${p.out.stderr}`);
    }
  });

  await httpSuite(bin, addr, ca, httpPort, slowPort);
}

async function httpSuite(bin, addr, ca, port, slowPort) {
  const token = "t".repeat(31) + "Z";
  const base = `http://127.0.0.1:${port}`;
  const p = await startHTTP(bin, baseEnv(addr, ca, "small", { VARNEL_MCP_TOKEN: token, VARNEL_MCP_LISTEN: `127.0.0.1:${port}` }));
  try {
    await testCase("HTTP: the SDK connects and calls tools", async () => {
      check(p.out.stderr.includes(`Varnel MCP listening on loopback at 127.0.0.1:${port}/mcp`), p.out.stderr);
      const client = await httpClient(`${base}/mcp`, token);
      const { tools } = await client.listTools();
      check(tools.length === 3 && tools.every((t) => t.annotations.readOnlyHint === true), "3 read-only tools");
      check(structured(await call(client, "list_cells")).cells.length === 3, "list_cells");
      check(errorText(await call(client, "get_cell", { id: "j1", type: "VM" })) === ARG_MESSAGE, "get_cell");
      check(structured(await call(client, "get_cluster_health")).nodes.length === 2, "health");
      await client.close();
    });

    await testCase("HTTP: a listener that cannot bind ends the program with status 1", async () => {
      const q = startProcess(bin, ["-transport", "http"],
        baseEnv(addr, ca, "small", { VARNEL_MCP_TOKEN: token, VARNEL_MCP_LISTEN: `127.0.0.1:${port}` }));
      await q.exited;
      check(q.out.code === 1 && q.out.stderr.includes(`listen tcp 127.0.0.1:${port}`), `exit ${q.out.code}: ${q.out.stderr}`);
    });

    await testCase("HTTP: the SDK with a wrong token is refused", async () => {
      let err;
      try {
        await httpClient(`${base}/mcp`, "x".repeat(32));
      } catch (e) {
        err = e;
      }
      check(err !== undefined, "connect must fail");
    });

    await testCase("HTTP: raw answers", async () => {
      const init = '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"curl","version":"1"}}}';
      const json = ["-H", "Content-Type: application/json", "-H", "Accept: application/json, text/event-stream"];
      const auth = ["-H", `Authorization: Bearer ${token}`];
      let r = await curl(["-X", "POST", `${base}/mcp`]);
      check(r.status === 401 && r.body === "unauthorized\n", `no bearer: ${r.status} ${r.body}`);
      r = await curl(["-D", "-", "-X", "POST", ...json, "-H", `Authorization: bearer ${token}`, "-d", init, `${base}/mcp`]);
      check(r.status === 401 && /content-type: text\/plain/i.test(r.body) && !/www-authenticate/i.test(r.body), `lower-case scheme: ${r.body}`);
      r = await curl(["-X", "POST", ...json, "-H", `Authorization: Bearer ${token}x`, "-d", init, `${base}/mcp`]);
      check(r.status === 401, `longer token: ${r.status}`);
      r = await curl(["-X", "POST", ...json, ...auth, "-d", init, `${base}/mcp/`]);
      check(r.status === 404, `/mcp/: ${r.status}`);
      r = await curl(["-X", "POST", ...json, ...auth, "-d", init, `${base}/`]);
      check(r.status === 404, `/: ${r.status}`);
      r = await curl(["-D", "-", ...auth, `${base}/mcp`]);
      check(r.status === 405, `GET: ${r.status}`);
      r = await curl(["-X", "DELETE", ...auth, `${base}/mcp`]);
      check(r.status === 405, `DELETE: ${r.status}`);
      r = await curl(["-D", "-", "-X", "POST", ...json, ...auth, "-d", init, `${base}/mcp`]);
      check(r.status === 200 && /content-type: application\/json/i.test(r.body) && !/mcp-session-id/i.test(r.body), `initialize: ${r.body}`);
      r = await curl(["-X", "POST", ...json, ...auth, "-d", '{"jsonrpc":"2.0","method":"notifications/initialized"}', `${base}/mcp`]);
      check(r.status === 202 && r.body === "", `notification: ${r.status} ${r.body}`);
      r = await curl(["-X", "POST", ...json, ...auth, "-H", "MCP-Protocol-Version: 1999-01-01", "-d", '{"jsonrpc":"2.0","id":3,"method":"ping"}', `${base}/mcp`]);
      check(r.status === 400, `bad protocol version: ${r.status}`);
      r = await curl(["-X", "POST", ...json, ...auth, "-d", "{nope", `${base}/mcp`]);
      check(r.status === 400 && JSON.parse(r.body).error.code === -32700, `parse error: ${r.status} ${r.body}`);
      const big = await new Promise((resolve) => {
        const child = execFile("curl", ["-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", ...json, ...auth,
          "--data-binary", "@-", `${base}/mcp`], (err, stdout) => resolve(Number(stdout)));
        child.stdin.on("error", () => {});
        child.stdin.end(Buffer.alloc((4 << 20) + 1, 0x20));
      });
      check(big === 413, `4 MiB + 1: ${big}`);
      const deep = '{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"list_cells","arguments":{"x":' +
        "[".repeat(100000) + "]".repeat(100000) + "}}}";
      r = await curl(["-X", "POST", ...json, ...auth, "--data-binary", "@-", `${base}/mcp`], deep);
      check(r.status === 400 && JSON.parse(r.body).error.code === -32700, `deep params: ${r.status} ${r.body}`);
      const broken = await rawExchange(port, "POST /mcp HTTP/1.1\r\nHost: x\r\n" + `Authorization: Bearer ${token}\r\n` +
        "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
      check(broken.startsWith("HTTP/1.1 400 "), `malformed chunk: ${broken}`);
      r = await curl(["-X", "POST", ...json, ...auth, "-d", '{"jsonrpc":"2.0","id":5,"method":"ping"}', `${base}/mcp`]);
      check(r.status === 200, `a ping after them: ${r.status} ${r.body}`);
    });

    await testCase("HTTP: SIGTERM during a slow call answers it and exits 0", async () => {
      const s = await startHTTP(bin, baseEnv(addr, ca, "slow3s", { VARNEL_MCP_TOKEN: token, VARNEL_MCP_LISTEN: `127.0.0.1:${slowPort}` }));
      const client = await httpClient(`http://127.0.0.1:${slowPort}/mcp`, token);
      const pending = call(client, "get_cluster_health");
      // Well after the request has reached the server, well before its answer is due.
      await new Promise((r) => setTimeout(r, 1500));
      s.child.kill("SIGTERM");
      const h = structured(await pending);
      check(h.nodes.length === 2, "answered");
      await s.exited;
      check(s.out.code === 0, `exit ${s.out.code} ${s.out.signal}: ${s.out.stderr}`);
    });
  } finally {
    p.child.kill("SIGTERM");
    await p.exited;
  }
  await testCase("HTTP: exit 0 after SIGTERM", async () => check(p.out.code === 0, `exit ${p.out.code}`));
}

async function realSuite(bin, addr, ca, serverName, viewerKey, badKey, vmId, jailId, httpPort) {
  const env = (key, more = {}) => baseEnv(addr, ca, key, { VARNEL_MANAGER_SERVER_NAME: serverName, ...more });
  const s = await stdioClient(bin, env(viewerKey));
  try {
    await testCase("real keeperd: list_cells", async () => {
      const out = structured(await call(s.client, "list_cells"));
      const ids = out.cells.map((x) => `${x.type}:${x.id}`);
      check(ids.includes(`vm:${vmId}`) && ids.includes(`jail:${jailId}`), JSON.stringify(out));
      check(out.truncated === false, "not truncated");
    });
    await testCase("real keeperd: get_cell", async () => {
      check(structured(await call(s.client, "get_cell", { id: vmId, type: "vm" })).id === vmId, "vm");
      check(structured(await call(s.client, "get_cell", { id: jailId, type: "jail" })).id === jailId, "jail");
      check(errorText(await call(s.client, "get_cell", { id: jailId, type: "vm" })) === "VM not found", "jail as vm");
      check(errorText(await call(s.client, "get_cell", { id: "x".repeat(257), type: "vm" })) === ARG_MESSAGE, "257");
    });
    await testCase("real keeperd: get_cluster_health", async () => {
      const h = structured(await call(s.client, "get_cluster_health"));
      check(h.nodes.length >= 1 && typeof h.unavailable === "boolean", JSON.stringify(h));
    });
  } finally {
    await s.close();
  }
  await testCase("real keeperd: a key it refuses", async () => {
    const b = await stdioClient(bin, env(badKey));
    try {
      check(errorText(await call(b.client, "list_cells")) === "Varnel denied VM inventory: the API key must have the Viewer role", "list");
      check(errorText(await call(b.client, "get_cluster_health")) === "Varnel denied cluster health: the API key must have the Viewer role", "health");
    } finally {
      await b.close();
    }
  });
  if (httpPort) {
    const token = "r".repeat(40);
    const p = await startHTTP(bin, env(viewerKey, { VARNEL_MCP_TOKEN: token, VARNEL_MCP_LISTEN: `127.0.0.1:${httpPort}` }));
    try {
      await testCase("real keeperd over HTTP", async () => {
        const client = await httpClient(`http://127.0.0.1:${httpPort}/mcp`, token);
        const out = structured(await call(client, "list_cells"));
        check(out.cells.some((x) => x.id === vmId), JSON.stringify(out));
        await client.close();
      });
    } finally {
      p.child.kill("SIGTERM");
      await p.exited;
    }
  }
}

async function demo(bin, addr, ca, serverName, key) {
  const env = addr ? baseEnv(addr, ca, key, { VARNEL_MANAGER_SERVER_NAME: serverName }) : { PATH: process.env.PATH };
  const s = await stdioClient(bin, env);
  try {
    const { tools } = await s.client.listTools();
    console.log(`tools: ${tools.map((t) => t.name).join(", ")}`);
    for (const [name, args] of [["list_cells", {}], ["get_cluster_health", {}]]) {
      const r = await call(s.client, name, args);
      console.log(`${name}: ${r.content[0].text}`);
    }
  } finally {
    await s.close();
    process.stdout.write(s.log.text);
  }
}

const [mode, ...rest] = process.argv.slice(2);
if (mode === "fake") {
  await fakeSuite(rest[0], rest[1], rest[2], rest[3], Number(rest[4]), Number(rest[5]));
} else if (mode === "real") {
  await realSuite(rest[0], rest[1], rest[2], rest[3], rest[4], rest[5], rest[6], rest[7], rest[8] ? Number(rest[8]) : 0);
} else if (mode === "demo") {
  await demo(rest[0], rest[1], rest[2], rest[3], rest[4]);
} else {
  console.log("usage: mcp_sdk_client.mjs fake|real|demo ...");
  process.exit(2);
}
process.exit(failures === 0 ? 0 : 1);
