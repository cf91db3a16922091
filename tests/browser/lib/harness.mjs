// What the browser tests and the page snapshots share: the real program,
// headless, with a scale on a pseudo-terminal, and Debian's Chromium driven
// by playwright-core.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, "..", "..", "..");
export const buildDir = path.resolve(process.env.VELMORA_BUILD_DIR || path.join(sourceDir, "build"));
export const programFile = path.join(buildDir, "velmora-bascula");
const usuarioFile = path.join(buildDir, "velmora-bascula-usuario");
const kOperador = { username: "opera", password: "clave-opera" };
// What a page that changes things sends: the operador's Basic credential.
// (Sent as a header of the page's own: answering the challenge through the
// browser's credentials would make the driver intercept every request,
// which turns the cache off and adds headers the other tests look at.)
export const kOperadorHeaders = {
    Authorization: "Basic " + Buffer.from(`${kOperador.username}:${kOperador.password}`).toString("base64"),
};
const scaleHelper = path.join(buildDir, "tests", "browser", "velmora-test-scale");
const portHelper = path.join(buildDir, "tests", "browser", "velmora-test-port");
const chromiumFile = process.env.VELMORA_CHROMIUM || "/usr/bin/chromium";

export const kFormatAND = "1";

export function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls `condition` until it holds or `limit` ms have passed.
export async function eventually(condition, limit = 15000, step = 100) {
    const deadline = Date.now() + limit;
    for (;;) {
        if (await condition()) {
            return true;
        }
        if (Date.now() >= deadline) {
            return false;
        }
        await sleep(step);
    }
}

// A port reserved for this process by the C++ tests' rule (see
// tests/support/ports.h): outside the range for outgoing connections, and
// never one that a test running at the same time holds.
export function freePort() {
    return Number(execFileSync(portHelper, [String(process.pid)], { encoding: "utf8" }).trim());
}

export function temporaryDir(prefix) {
    return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// The scale: a helper process that holds a pseudo-terminal and writes each
// line given to it on the device as one frame ending in CR LF.
export class Scale {
    static async open() {
        const child = spawn(scaleHelper, [], { stdio: ["pipe", "pipe", "inherit"] });
        const device = await new Promise((resolve, reject) => {
            let seen = "";
            child.on("error", reject);
            child.on("exit", (code) => reject(new Error(`the scale helper ended (${code})`)));
            child.stdout.on("data", (chunk) => {
                seen += chunk;
                const end = seen.indexOf("\n");
                if (end >= 0) {
                    resolve(seen.slice(0, end));
                }
            });
        });
        child.removeAllListeners("exit");
        return new Scale(child, device);
    }

    constructor(child, device) {
        this.child = child;
        this.device = device;
    }

    send(frame) {
        this.child.stdin.write(frame + "\n");
    }

    async close() {
        if (this.child.exitCode !== null) {
            return;
        }
        const ended = new Promise((resolve) => this.child.on("exit", resolve));
        this.child.stdin.end();
        await ended;
    }
}

// A TCP relay that listens on `address` and reaches the program's port from
// that same address, TLS passing through untouched. Every loopback address
// is local to the kernel, which would otherwise connect to 127.0.0.2 from
// 127.0.0.1; through the relay the program sees the client it would see
// from another machine.
export async function relayFrom(address, targetPort) {
    const sockets = new Set();
    const track = (socket) => {
        sockets.add(socket);
        socket.on("close", () => sockets.delete(socket));
        socket.on("error", () => socket.destroy());
    };
    const server = net.createServer((client) => {
        const upstream = net.connect({ host: "127.0.0.1", port: targetPort, localAddress: address });
        track(client);
        track(upstream);
        client.pipe(upstream);
        upstream.pipe(client);
        client.on("close", () => upstream.destroy());
        upstream.on("close", () => client.destroy());
    });
    await new Promise((resolve, reject) => {
        server.on("error", reject);
        server.listen(0, address, resolve);
    });
    return {
        origin: `https://${address}:${server.address().port}`,
        close() {
            for (const socket of sockets) {
                socket.destroy();
            }
            return new Promise((resolve) => server.close(resolve));
        },
    };
}

// One installation of the program (certificate, key, templates, scripts,
// settings) in a folder of its own, which may be started, stopped, frozen
// and started again on the same port.
export class Program {
    static async install({ scale, tare = "0.00", port, settings: extra = {} } = {}) {
        const folder = temporaryDir("velmora-browser-");
        const home = path.join(folder, "home");
        fs.mkdirSync(home);
        for (const sub of ["templates", "js"]) {
            fs.cpSync(path.join(buildDir, sub), path.join(home, sub), { recursive: true });
        }
        // A generated proxy copied from the build folder would be served as
        // it is; the program writes its own.
        fs.rmSync(path.join(home, "js", "serverfunctions.js"), { force: true });
        execFileSync("openssl", [
            "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-days", "2", "-subj", "/CN=localhost",
            "-keyout", path.join(home, "VelmoraBascula-app-prvkey.key"),
            "-out", path.join(home, "VelmoraBascula-app-cert.crt"),
        ], { stdio: "ignore" });
        const chosenPort = port || freePort();
        const settings = path.join(folder, "registry.json");
        fs.writeFileSync(settings, JSON.stringify({
            "SOFTWARE\\Velmora\\VelmoraSyncBascula": {
                "Puerto": String(chosenPort),
                "Puerto Lectura Bascula": scale.device,
                "Formato Bascula": kFormatAND,
                "Tara": tare,
                ...extra,
            },
        }, null, 2));
        // An operador, for what changes things (trying a description): a
        // page that does so sends kOperadorHeaders.
        execFileSync(usuarioFile, ["--settings", settings, "agregar", kOperador.username,
                                   "--rol", "operador", "--stdin"],
                     { input: kOperador.password + "\n", stdio: ["pipe", "ignore", "inherit"] });
        return new Program(folder, home, settings, chosenPort);
    }

    constructor(folder, home, settings, port) {
        this.folder = folder;
        this.home = home;
        this.settings = settings;
        this.port = port;
        this.child = null;
        this.output = "";
        this.errors = "";
    }

    origin(host = "127.0.0.1") {
        return `https://${host}:${this.port}`;
    }

    async start() {
        this.output = "";
        this.errors = "";
        const child = spawn(programFile,
                            ["--headless", "--home", this.home, "--settings", this.settings], {
            stdio: ["ignore", "pipe", "pipe"],
            env: { ...process.env, LC_ALL: "C", QT_QPA_PLATFORM: "offscreen" },
        });
        this.child = child;
        child.stdout.on("data", (chunk) => { this.output += chunk; });
        child.stderr.on("data", (chunk) => { this.errors += chunk; });
        const listening = `Listening for HTTPS on port ${this.port}`;
        const started = await eventually(
            () => this.output.includes(listening) || child.exitCode !== null, 30000, 50);
        if (!started || !this.output.includes(listening)) {
            await this.stop();
            throw new Error(`the program did not start: ${this.errors}`);
        }
    }

    // SIGTERM, as a service manager would: the program ends its sessions
    // and closes its listener before it exits.
    async stop() {
        const child = this.child;
        if (!child || child.exitCode !== null || child.signalCode !== null) {
            return;
        }
        const ended = new Promise((resolve) => child.on("exit", resolve));
        child.kill("SIGCONT");
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 20000);
        await ended;
        clearTimeout(timer);
    }

    // The process keeps its sockets but answers nothing, as a stuck server.
    freeze() {
        this.child.kill("SIGSTOP");
    }

    resume() {
        this.child.kill("SIGCONT");
    }

    remove() {
        fs.rmSync(this.folder, { recursive: true, force: true });
    }
}

// The flags of every browser of these tests: nothing starts in the
// background or reaches out to the network on its own, so that every
// request a test sees is the page's.
const kBrowserFlags = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

// A fresh Chromium with a profile of its own, trusting the test's
// self-signed certificate.
export async function openBrowser({ viewport = { width: 1280, height: 800 } } = {}) {
    const profile = temporaryDir("velmora-chromium-");
    const context = await chromium.launchPersistentContext(profile, {
        executablePath: chromiumFile,
        headless: true,
        args: kBrowserFlags,
        ignoreHTTPSErrors: true,
        viewport,
        locale: "es-ES",
    });
    return {
        context,
        async close() {
            await context.close();
            fs.rmSync(profile, { recursive: true, force: true });
        },
    };
}

// Everything a page does that a person would call a fault: console errors,
// uncaught exceptions, failed requests, and any request that leaves the
// page's own origin. `allow` lists the console and network errors a test
// expects (regular expressions), for instance while it has stopped the
// server on purpose.
export class PageWatch {
    constructor(page, origin) {
        this.origin = origin;
        this.allow = [];
        this.faults = [];
        this.requests = [];
        page.on("console", (message) => {
            if (message.type() === "error") {
                this.fault(`console error: ${message.text()}`);
            }
        });
        page.on("pageerror", (error) => this.faults.push(`uncaught exception: ${error.stack || error}`));
        page.on("requestfailed", (request) => {
            this.fault(`request failed: ${request.url()} ${request.failure()?.errorText}`);
        });
        page.on("response", (response) => {
            if (response.status() >= 400) {
                this.fault(`HTTP ${response.status()}: ${response.url()}`);
            }
        });
        page.on("request", (request) => {
            this.requests.push(request);
            const url = request.url();
            if (!url.startsWith("data:") && new URL(url).origin !== this.origin) {
                this.faults.push(`request to another origin: ${url}`);
            }
        });
    }

    fault(text) {
        if (!this.allow.some((pattern) => pattern.test(text))) {
            this.faults.push(text);
        }
    }
}
