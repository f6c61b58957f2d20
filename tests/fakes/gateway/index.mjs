// The fake gateway world: the maker's gateway, website and GitHub on 127.0.0.1, each a small
// server of ours speaking the real protocol. Features add their endpoints as route modules in
// routes/ (every *.mjs file there is loaded, in name order); see README.md.
//
// Library use (end-to-end tests):
//   import { startGatewayWorld } from "../fakes/gateway/index.mjs";
//   const world = await startGatewayWorld({ snpSigner: "/path/to/snp-fake-signer" });
//   world.urls.gateway; await world.command("trust.flip-manifest-byte"); await world.close();
// Command line:
//   node tests/fakes/gateway/index.mjs [--profile FILE] [--snp-signer PATH] [--gateway-port N] [--first-run-intro]
//   prints "ready <facts as JSON>", then reads commands, one a line ("name" or "name {json}"),
//   answering each with "ok <json>" or "err <text>"; stops when its standard input closes.
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath, pathToFileURL } from "node:url";

import { EMBEDDED_ORIGIN, Host } from "./server.mjs";
import { makeTestPki } from "./tls.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

/** Host names under which the website and GitHub are reached (routed to loopback by the profile). */
export const DEFAULT_HOSTNAMES = Object.freeze({ website: "www.velmora.test", github: "github.velmora.test" });

/**
 * Starts the world. Options:
 *   gatewayTls     serve the gateway over HTTPS with the test CA as well (default: plain HTTP,
 *                  which the web view accepts for 127.0.0.1)
 *   gatewayPort    fixed port for the gateway (default: any free port)
 *   hostnames      { website, github } names for the routed hosts
 *   allowedOrigins origins answered with CORS credentials (default: the embedded origin)
 *   modules        names of route modules to load (default: all of routes/)
 *   routeModules   { name: module } to load instead of reading routes/ (the interface's
 *                  test runner passes its static imports: it cannot load files by path)
 *   ...            every other option is passed to the route modules (world.options)
 */
export async function startGatewayWorld(options = {}) {
  const hostnames = { ...DEFAULT_HOSTNAMES, ...(options.hostnames ?? {}) };
  const pki = makeTestPki([hostnames.website, hostnames.github, "localhost"]);
  const tls = { key: pki.keyPem, cert: pki.certPem };
  const log = [];
  const allowedOrigins = options.allowedOrigins ?? [EMBEDDED_ORIGIN];
  const hosts = {
    gateway: new Host("gateway", { tls: options.gatewayTls ? tls : undefined, allowedOrigins, log }),
    website: new Host("website", { tls, allowedOrigins, log }),
    github: new Host("github", { tls, allowedOrigins, log }),
  };
  // GitHub's API as the web view reaches it (plain HTTP on loopback: the web view has no test
  // CA); it answers from the same routes as the HTTPS host.
  hosts.githubApi = new Host("github", { allowedOrigins, log });
  hosts.githubApi.routes = hosts.github.routes;
  await hosts.gateway.listen(options.gatewayPort ?? 0);
  await hosts.website.listen(0);
  await hosts.github.listen(0);
  await hosts.githubApi.listen(0);

  const commands = new Map();
  const closers = [];
  const world = {
    options,
    hostnames,
    hosts,
    gateway: hosts.gateway,
    website: hosts.website,
    github: hosts.github,
    caPem: pki.caPem,
    /** Shared state: each route module keeps its own under its name; `world.state.shared` is common. */
    state: { shared: {} },
    /** Every request seen, in order: { host, method, path, headers, body, at }. */
    log,
    urls: {
      gateway: hosts.gateway.url,
      website: `https://${hostnames.website}`,
      github: `https://${hostnames.github}`,
      githubApi: hosts.githubApi.url,
    },
    /** Facts printed on the "ready" line; modules add theirs. */
    facts: {},
    /** The program's test profile; modules add their sections (see docs/architecture.md). */
    profile: {
      gateway_base: hosts.gateway.url,
      roots_pem: pki.caPem,
      hosts: {
        [`${hostnames.website}:443`]: `127.0.0.1:${hosts.website.port}`,
        [`${hostnames.github}:443`]: `127.0.0.1:${hosts.github.port}`,
      },
      website_base: `https://${hostnames.website}`,
      github_web_base: `https://${hostnames.github}`,
      github_api_base: `https://${hostnames.github}`,
      interface: {
        gateway_base: hosts.gateway.url,
        website_base: `https://${hostnames.website}`,
        github_web_base: `https://${hostnames.github}`,
        github_api_base: hosts.githubApi.url,
        user_intro_completed: !options.firstRunIntro,
      },
    },
    /** Registers a command "module.name" for the command line and world.command(). */
    defineCommand(name, fn) {
      if (commands.has(name)) throw new Error(`command ${name} defined twice`);
      commands.set(name, fn);
    },
    async command(name, args = {}) {
      const fn = commands.get(name);
      if (!fn) throw new Error(`unknown command ${name}`);
      return (await fn(args)) ?? null;
    },
    commandNames: () => [...commands.keys()].sort(),
    onClose(fn) {
      closers.push(fn);
    },
    /** Requests seen by one host, optionally only those whose path matches. */
    requests(host, pathPattern) {
      return log.filter((r) => r.host === host && (!pathPattern || new RegExp(pathPattern).test(r.path)));
    },
    async close() {
      for (const fn of closers.reverse()) await fn();
      await Promise.all(Object.values(hosts).map((h) => h.close()));
    },
  };
  world.facts.urls = world.urls;
  world.defineCommand("world.clear-log", () => {
    log.length = 0;
  });
  world.defineCommand("world.requests", ({ host, path: p }) => world.requests(host, p));
  // The gateway drops every connection whose path matches (the network gone); null restores it.
  world.defineCommand("world.hang-up", ({ path: p = null }) => {
    hosts.gateway.hangUp = p ? new RegExp(p) : null;
  });

  // Route modules: every routes/*.mjs (or, under a bundling test runner that cannot load files
  // by path, the modules the caller passes as { name: module }).
  const modules = options.routeModules ? Object.entries(options.routeModules) : await discoverRouteModules();
  const wanted = options.modules ? new Set(options.modules) : null;
  for (const [name, mod] of modules) {
    if (wanted && !wanted.has(name)) continue;
    if (typeof mod.setup !== "function") throw new Error(`route module ${name} exports no setup(world)`);
    world.state[name] = world.state[name] ?? {};
    await mod.setup(world, world.state[name]);
  }
  return world;
}

async function discoverRouteModules() {
  const dir = path.join(here, "routes");
  const files = fs.readdirSync(dir).filter((f) => f.endsWith(".mjs") && !f.startsWith("_")).sort();
  const out = [];
  for (const file of files) out.push([file.slice(0, -4), await import(pathToFileURL(path.join(dir, file)).href)]);
  return out;
}

function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--profile") out.profilePath = argv[++i];
    else if (a === "--snp-signer") out.snpSigner = argv[++i];
    else if (a === "--gateway-port") out.gatewayPort = Number(argv[++i]);
    else if (a === "--gateway-tls") out.gatewayTls = true;
    else if (a === "--first-run-intro") out.firstRunIntro = true;
    else if (a === "--modules") out.modules = argv[++i].split(",");
    else throw new Error(`unknown argument ${a}`);
  }
  return out;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const world = await startGatewayWorld(opts);
  if (opts.profilePath) fs.writeFileSync(opts.profilePath, JSON.stringify(world.profile, null, 2));
  process.stdout.write(`ready ${JSON.stringify(world.facts)}\n`);
  const rl = readline.createInterface({ input: process.stdin });
  for await (const line of rl) {
    const trimmed = line.trim();
    if (trimmed === "") continue;
    const sp = trimmed.indexOf(" ");
    const name = sp < 0 ? trimmed : trimmed.slice(0, sp);
    try {
      const args = sp < 0 ? {} : JSON.parse(trimmed.slice(sp + 1));
      const result = await world.command(name, args);
      if (opts.profilePath) fs.writeFileSync(opts.profilePath, JSON.stringify(world.profile, null, 2));
      process.stdout.write(`ok ${JSON.stringify(result)}\n`);
    } catch (e) {
      process.stdout.write(`err ${String(e?.message ?? e).replace(/\n/g, " ")}\n`);
    }
  }
  await world.close();
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((e) => {
    process.stderr.write(`${e?.stack ?? e}\n`);
    process.exit(1);
  });
}
