// The two pages as people meet them: Debian's Chromium opens them from the
// real program, running headless with a scale on a pseudo-terminal.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import {
    kOperadorHeaders, openBrowser, PageWatch, Program, relayFrom, Scale, sleep, sourceDir,
} from "./lib/harness.mjs";

const kRefreshLimit = 20000;  // ms a page may take to show what a test waits for

let browser;
before(async () => {
    browser = await openBrowser();
});
after(async () => {
    await browser?.close();
});

// Runs `body` with a started program and its scale; always cleans up.
async function withProgram(options, body) {
    const scale = await Scale.open();
    const program = await Program.install({ scale, ...options });
    try {
        await program.start();
        await body(program, scale);
    } finally {
        await program.stop();
        await scale.close();
        program.remove();
    }
}

// A new tab watched from its first request; `allow` as for PageWatch. The
// start page polls in a browser without EventSource, which is what the tab
// is unless `stream` asks for the event stream.
async function openPage(origin, pathName, allow = [], { stream = false } = {}) {
    const page = await browser.context.newPage();
    if (!stream) {
        await page.addInitScript(() => { delete window.EventSource; });
    }
    const watch = new PageWatch(page, origin);
    watch.allow = allow;
    const response = await page.goto(origin + pathName);
    return { page, watch, response };
}

// Judged before the tab closes: closing aborts whatever is under way.
async function closePage({ page, watch }) {
    const faults = [...watch.faults];
    await page.close();
    assert.deepEqual(faults, [], "the page misbehaved");
}

function startPageState(page) {
    return page.evaluate(() => ({
        weight: document.getElementById("peso").textContent,
        unit: document.getElementById("unidad").textContent,
        state: document.body.className,
        status: document.getElementById("estado").textContent,
        detail: document.getElementById("detalle").textContent,
        shownRefresh: Number(document.getElementById("peso").getAttribute("data-refresco")),
        startedRefreshes: Number(document.body.getAttribute("data-refrescos")),
        session: ServerFunctionExecutor.sessionId(),
    }));
}

async function waitForWeight(page, weight, unit) {
    await page.waitForFunction(([w, u]) =>
        document.body.className === "en-linea" &&
        document.getElementById("peso").textContent === w &&
        document.getElementById("unidad").textContent === u, [weight, unit],
        { timeout: kRefreshLimit });
}

describe("start page", () => {
    it("shows each frame's net weight and unit without a reload, within two refreshes", async () => {
        await withProgram({ tare: "250" }, async (program, scale) => {
            const tab = await openPage(program.origin(), "/");
            const { page } = tab;
            await page.evaluate(() => { window.sinRecargar = true; });
            // Weight minus the tare of the settings; a net below zero is
            // served as "0.00".
            const frames = [
                { frame: "ST,GS,+0001250kg", weight: "1000", unit: "kg" },
                { frame: "ST,GS,+0002000lb", weight: "1750", unit: "lb" },
                { frame: "ST,GS,+0000100kg", weight: "0.00", unit: "kg" },
                { frame: "ST,GS,+0000262kg", weight: "12", unit: "kg" },
            ];
            for (const { frame, weight, unit } of frames) {
                const before = await startPageState(page);
                scale.send(frame);
                await waitForWeight(page, weight, unit);
                const shown = await startPageState(page);
                // The refresh under way when the frame came, or one of the
                // two after it, brought the new weight.
                assert.ok(shown.shownRefresh <= before.startedRefreshes + 2,
                          `${frame}: shown by refresh ${shown.shownRefresh}, ` +
                          `frame sent during refresh ${before.startedRefreshes}`);
                assert.equal(shown.status, "En línea");
                assert.match(shown.detail, /^Actualizado a las \d\d:\d\d:\d\d$/);
            }
            assert.equal(await page.evaluate(() => window.sinRecargar), true, "the page reloaded");
            await closePage(tab);
        });
    });

    it("follows the event stream when the browser has it and says when the reading is stale",
       async () => {
        await withProgram({ settings: { "Vigencia Lectura": "1500" } }, async (program, scale) => {
            const tab = await openPage(program.origin(), "/", [], { stream: true });
            const { page } = tab;
            const frames = [
                { frame: "US,GS,+0001250kg", weight: "1250", unit: "kg", detail: /^En movimiento/ },
                { frame: "ST,GS,+0001260kg", weight: "1260", unit: "kg", detail: /^Estable/ },
            ];
            for (const { frame, weight, unit, detail } of frames) {
                scale.send(frame);
                await waitForWeight(page, weight, unit);
                const shown = await startPageState(page);
                assert.equal(shown.status, "En línea");
                assert.match(shown.detail, detail);
            }
            assert.equal(await page.evaluate(() => document.body.dataset.fuente), "eventos");
            // No frame for longer than the limit: the weight stays, marked stale.
            await page.waitForFunction(() => document.body.className === "vencida",
                                       null, { timeout: kRefreshLimit });
            const stale = await startPageState(page);
            assert.equal(stale.status, "Lectura vencida");
            assert.equal(stale.weight, "1260");
            assert.match(stale.detail, /^Sin lecturas nuevas desde las \d\d:\d\d:\d\d\.$/);
            // No polling meanwhile: the weight came through the stream alone.
            assert.ok(!tab.watch.requests.some((r) => r.url().includes("/datasnap/")),
                      "the page polled although it had the stream");
            scale.send("ST,GS,+0001270kg");
            await waitForWeight(page, "1270", "kg");
            await closePage(tab);
        });
    });

    // What a newcomer sees first: the demo's simulated scale (TEST). Its
    // weight steps every five ticks of 1.5 s; a limit of 2.5 s stands in for
    // the default 5 s with the tick shortened in proportion.
    it("shows the simulated scale's weight live and current, never as stale or disconnected",
       async () => {
        const settings = { "Formato Bascula": "6", "Vigencia Lectura": "2500" };
        await withProgram({ settings }, async (program) => {
            const tab = await openPage(program.origin(), "/", [], { stream: true });
            const { page } = tab;
            await page.waitForFunction(() => document.body.className === "en-linea",
                                       null, { timeout: kRefreshLimit });
            const weights = new Set();
            const until = Date.now() + 9000;
            while (Date.now() < until) {
                const shown = await startPageState(page);
                assert.equal(shown.state, "en-linea", JSON.stringify(shown));
                assert.equal(shown.status, "En línea");
                assert.match(shown.detail, /^Báscula simulada · Actualizado a las \d\d:\d\d:\d\d$/);
                assert.equal(shown.unit, "Kg");
                weights.add(shown.weight);
                await sleep(250);
            }
            assert.ok(weights.size >= 2, `the weight did not move: ${[...weights]}`);
            await closePage(tab);
        });
    });

    it("says \"Báscula desconectada\" over the last weight when the scale's link goes down",
       async () => {
        await withProgram({}, async (program, scale) => {
            const tab = await openPage(program.origin(), "/", [], { stream: true });
            const { page } = tab;
            scale.send("ST,GS,+0001250kg");
            await waitForWeight(page, "1250", "kg");
            // The scale's device goes away, as an unplugged adapter does.
            await scale.close();
            await page.waitForFunction(() => document.body.className === "vencida",
                                       null, { timeout: kRefreshLimit });
            const down = await startPageState(page);
            assert.equal(down.status, "B\u00e1scula desconectada");
            assert.equal(down.weight, "1250");
            assert.match(down.detail, /^Sin lecturas nuevas desde las \d\d:\d\d:\d\d\.$/);
            await closePage(tab);
        });
    });

    it("polls instead when the server refuses the stream", async () => {
        await withProgram({ settings: { "Suscriptores Lectura": "1" } }, async (program, scale) => {
            // The only place on the stream is taken.
            const first = await openPage(program.origin(), "/", [], { stream: true });
            scale.send("ST,GS,+0001250kg");
            await waitForWeight(first.page, "1250", "kg");
            assert.equal(await first.page.evaluate(() => document.body.dataset.fuente), "eventos");

            // Its refusal shows in the console and as an answer of 503; nothing else may.
            const refusal = [/eventos\/lectura/, /status of 503/, /EventSource/];
            const second = await openPage(program.origin(), "/", refusal, { stream: true });
            await second.page.waitForFunction(() => document.body.dataset.fuente === "sondeo",
                                              null, { timeout: kRefreshLimit });
            scale.send("ST,GS,+0001260kg");
            await waitForWeight(second.page, "1260", "kg");
            assert.equal((await startPageState(second.page)).status, "En línea");
            assert.ok(second.watch.requests.some((r) => r.url().includes("/datasnap/")),
                      "the refused page did not poll");
            await closePage(second);
            await closePage(first);
        });
    });

    // How the server can stop answering, and how it comes back.
    const outages = [
        {
            name: "the program stopped and started again on the same port",
            allow: [/ERR_CONNECTION_REFUSED/, /status of 403/, /HTTP 403: .*\/datasnap\/rest\//],
            interrupt: (program) => program.stop(),
            restore: async (program, scale) => {
                await program.start();
                // A new process starts with no reading: the scale speaks again.
                scale.send("ST,GS,+0000777kg");
                return { weight: "777", unit: "kg", sameSession: false };
            },
        },
        {
            name: "the program frozen, then going on",
            allow: [/ERR_ABORTED/],
            interrupt: (program) => program.freeze(),
            restore: (program) => {
                program.resume();
                return { weight: "1250", unit: "kg", sameSession: true };
            },
        },
    ];
    for (const outage of outages) {
        it(`says "Sin conexión" and recovers by itself: ${outage.name}`, async () => {
            await withProgram({}, async (program, scale) => {
                const tab = await openPage(program.origin(), "/", outage.allow);
                const { page } = tab;
                scale.send("ST,GS,+0001250kg");
                await waitForWeight(page, "1250", "kg");
                const live = await startPageState(page);
                assert.ok(live.session, "the page has a session");

                await outage.interrupt(program);
                await page.waitForFunction(() => document.body.className === "sin-conexion",
                                           null, { timeout: kRefreshLimit });
                const stale = await startPageState(page);
                assert.equal(stale.status, "Sin conexión");
                assert.equal(stale.weight, "--", "the last weight must not pass for a current one");
                assert.equal(stale.unit, "");
                assert.match(stale.detail,
                             /^El servidor no responde\. Último peso: 1250 kg, a las \d\d:\d\d:\d\d\.$/);

                const expected = await outage.restore(program, scale);
                await waitForWeight(page, expected.weight, expected.unit);
                const recovered = await startPageState(page);
                if (expected.sameSession) {
                    assert.equal(recovered.session, live.session);
                } else {
                    assert.ok(recovered.session && recovered.session !== live.session,
                              "the page took a new session from the new process");
                }
                // And it keeps it.
                await page.waitForFunction((n) => Number(document.getElementById("peso")
                                               .getAttribute("data-refresco")) >= n,
                                           recovered.shownRefresh + 2, { timeout: kRefreshLimit });
                assert.equal((await startPageState(page)).session, recovered.session);
                await closePage(tab);
            });
        });
    }

    it("shows the server's error in place of the weight when a call fails", async () => {
        await withProgram({}, async (program, scale) => {
            // A proxy whose DamePesoS names a method the server does not
            // have: the server answers each refresh with an error envelope.
            const generated = await browser.context.request.get(
                program.origin() + "/js/serverfunctions.js");
            assert.equal(generated.status(), 200);
            fs.appendFileSync(path.join(program.home, "js", "serverfunctions.js"), `
var TServerMethods1Served = TServerMethods1;
TServerMethods1 = function (connectionInfo) {
    TServerMethods1Served.call(this, connectionInfo);
    var executor = this.executor;
    this["DamePesoS"] = function () {
        return executor.executeMethod("GET", "NoExiste", [], null, ["result"]);
    };
};
`);
            scale.send("ST,GS,+0000042kg");
            const tab = await openPage(program.origin(), "/",
                                       [/status of 500/, /HTTP 500: .*\/TServerMethods1\/NoExiste$/]);
            const { page } = tab;
            await page.waitForFunction(() => document.body.className === "con-error", null,
                                       { timeout: kRefreshLimit });
            const shown = await startPageState(page);
            assert.equal(shown.status, "Error del servidor");
            assert.equal(shown.weight, "--");
            assert.equal(shown.detail,
                         "TServerMethods1.NoExiste method not found in the server method list.");
            await closePage(tab);
        });
    });

    it("keeps one REST session across its refreshes", async () => {
        await withProgram({}, async (program, scale) => {
            const tab = await openPage(program.origin(), "/");
            const { page, watch } = tab;
            scale.send("ST,GS,+0000042kg");
            await waitForWeight(page, "42", "kg");
            const first = (await startPageState(page)).shownRefresh;
            await page.waitForFunction((n) => Number(document.getElementById("peso")
                                           .getAttribute("data-refresco")) >= n,
                                       first + 5, { timeout: kRefreshLimit });
            const session = (await startPageState(page)).session;
            // Every REST call the page has made since its first request.
            const calls = [];
            for (const request of watch.requests.filter((r) => r.url().includes("/datasnap/rest/"))) {
                const response = await request.response();
                calls.push({
                    sent: (await request.allHeaders())["pragma"] || null,
                    given: response ? (await response.allHeaders())["pragma"] || null : null,
                });
            }
            assert.ok(calls.length >= 10, `only ${calls.length} calls seen`);
            // The server names one session in every answer; the page
            // presented it in every call but the first.
            for (const call of calls) {
                assert.match(call.given, new RegExp(`^dssession=${session},dssessionexpires=\\d+$`));
            }
            assert.equal(calls.filter((call) => call.sent === null).length, 1,
                         "exactly one call went without a session");
            for (const call of calls.filter((c) => c.sent !== null)) {
                assert.equal(call.sent, `dssession=${session}`);
            }
            await closePage(tab);
        });
    });

    // A phone held upright and a wall screen: the weight is large and the
    // page never scrolls sideways.
    const screens = [
        { name: "phone", viewport: { width: 360, height: 740 }, minimumDigits: 56 },
        { name: "wall screen", viewport: { width: 1920, height: 1080 }, minimumDigits: 180 },
    ];
    for (const screen of screens) {
        it(`reads well on a ${screen.name}`, async () => {
            await withProgram({}, async (program, scale) => {
                const tab = await openPage(program.origin(), "/");
                const { page } = tab;
                await page.setViewportSize(screen.viewport);
                scale.send("ST,GS,+0025022lb");
                await waitForWeight(page, "25022", "lb");
                const layout = await page.evaluate(() => {
                    const peso = document.getElementById("peso");
                    const box = peso.getBoundingClientRect();
                    return {
                        digits: parseFloat(getComputedStyle(peso).fontSize),
                        right: box.right,
                        width: document.documentElement.clientWidth,
                        scrollWidth: document.documentElement.scrollWidth,
                    };
                });
                assert.ok(layout.digits >= screen.minimumDigits,
                          `digits of ${layout.digits}px on a ${screen.name}`);
                assert.ok(layout.right <= layout.width, "the weight runs off the screen");
                assert.equal(layout.scrollWidth, layout.width, "the page scrolls sideways");
                await closePage(tab);
            });
        });
    }

    it("is in Spanish, labelled for assistive technology, and names the server", async () => {
        await withProgram({}, async (program, scale) => {
            const tab = await openPage(program.origin(), "/");
            const { page } = tab;
            scale.send("ST,GS,+0000310kg");
            await waitForWeight(page, "310", "kg");
            assert.equal(await page.getAttribute("html", "lang"), "es");
            await page.getByRole("heading", { name: "Peso neto" }).waitFor();
            assert.equal(await page.getByRole("status").textContent(), "En línea");
            assert.equal(await page.locator("#peso").getAttribute("aria-describedby"), "estado");
            assert.equal(await page.locator("#servidor").textContent(),
                         `127.0.0.1:${program.port}`);
            assert.match(await page.locator("#horaServidor").textContent(), /\d+:\d\d:\d\d/);
            // Loopback clients get the link to the invoker.
            assert.equal(await page.getByRole("link", { name: "Server Functions" })
                             .getAttribute("href"), "/ServerFunctionInvoker");
            await closePage(tab);
        });
    });
});

describe("invoker page", () => {
    it("lists every class and method of the proxy, calls them, shows result and error envelopes",
       async () => {
        await withProgram({ tare: "50" }, async (program, scale) => {
            scale.send("ST,GS,+0001250kg");
            // The program writes its proxy when it is first asked for. A class
            // the server does not have, added to the proxy, shows that the page
            // lists whatever the proxy holds and how an error envelope looks.
            const generated = await browser.context.request.get(
                program.origin() + "/js/serverfunctions.js");
            assert.equal(generated.status(), 200);
            const proxyFile = path.join(program.home, "js", "serverfunctions.js");
            fs.appendFileSync(proxyFile, `
function TPruebaInvocador(connectionInfo) {
    var executor = new ServerFunctionExecutor("TPruebaInvocador", connectionInfo);
    this.executor = executor;
    this["Eco"] = function (Texto, Veces) {
        return executor.executeMethod("GET", "Eco", [Texto, Veces], null, ["result"]);
    };
}
JSProxyClassList["TPruebaInvocador"] = ["Eco"];
`);
            const tab = await openPage(program.origin(), "/ServerFunctionInvoker",
                                       [/status of 500/, /HTTP 500: .*\/TPruebaInvocador\/Eco\//]);
            const { page } = tab;
            const offered = await page.evaluate(() => JSProxyClassList);
            const listed = await page.$$eval("section.metodo", (cards) => cards.map(
                (card) => [card.dataset.clase, card.dataset.metodo]));
            assert.deepEqual(listed, Object.entries(offered).flatMap(
                ([name, methods]) => methods.map((method) => [name, method])));
            for (const method of ["DamePeso", "DamePesoS", "DameUnidad"]) {
                assert.ok(offered.TServerMethods1.includes(method), method);
            }
            assert.deepEqual(offered.TPruebaInvocador, ["Eco"]);

            const calls = [
                { method: "TServerMethods1.DamePeso", args: [], status: "HTTP 200 OK",
                  envelope: '{"result":[1200]}' },
                { method: "TServerMethods1.DameUnidad", args: [], status: "HTTP 200 OK",
                  envelope: '{"result":["kg"]}' },
                { method: "TPruebaInvocador.Eco", args: ["hola", "3"],
                  status: "HTTP 500 Internal Server Error",
                  envelope: '{"error":"TPruebaInvocador.Eco method not found in the server method list"}' },
            ];
            for (const call of calls) {
                const card = page.locator("section.metodo", {
                    has: page.getByRole("heading", { name: call.method, exact: true }),
                });
                const inputs = card.locator("input");
                assert.equal(await inputs.count(), call.args.length, call.method);
                for (let i = 0; i < call.args.length; i++) {
                    await inputs.nth(i).fill(call.args[i]);
                }
                await card.getByRole("button", { name: "Ejecutar" }).click();
                const result = card.getByRole("status");
                await result.locator("pre").waitFor();
                assert.equal(await result.locator(".estado").textContent(), call.status, call.method);
                assert.equal(await result.locator("pre").textContent(), call.envelope, call.method);
            }
            // The arguments were sent as typed: a text and a number.
            assert.ok(tab.watch.requests.some((request) => request.url().endsWith(
                "/datasnap/rest/TPruebaInvocador/Eco/hola/3")));
            assert.deepEqual(await page.locator("section.metodo", {
                has: page.getByRole("heading", { name: "TPruebaInvocador.Eco" }),
            }).locator("label").allTextContents(), ["Texto", "Veces"]);
            await closePage(tab);
        });
    });

    it("is refused to a client that is not on this machine", async () => {
        await withProgram({}, async (program) => {
            // The program sees the browser at 127.0.0.2, not one of the
            // addresses the web module lets in.
            const relay = await relayFrom("127.0.0.2", program.port);
            try {
                const tab = await openPage(relay.origin, "/ServerFunctionInvoker");
                const { page, response } = tab;
                assert.equal(page.url(), relay.origin + "/");
                const refused = response.request().redirectedFrom();
                assert.equal(refused?.url(), relay.origin + "/ServerFunctionInvoker");
                assert.equal((await refused.response()).status(), 302);
                await page.getByRole("heading", { name: "Peso neto" }).waitFor();
                assert.equal(await page.getByRole("link", { name: "Server Functions" }).count(), 0);
                assert.equal(await page.locator("section.metodo").count(), 0);
                await closePage(tab);
            } finally {
                await relay.close();
            }
        });
    });
});

describe("both pages", () => {
    for (const pathName of ["/", "/ServerFunctionInvoker"]) {
        it(`${pathName} loads with no console error, failed request or request elsewhere`,
           async () => {
            await withProgram({}, async (program, scale) => {
                scale.send("ST,GS,+0000005kg");
                const tab = await openPage(program.origin(), pathName);
                const { page, watch, response } = tab;
                assert.equal(response.status(), 200);
                await page.waitForLoadState("load");
                if (pathName === "/") {
                    // A few refreshes, each of them a chance to misbehave.
                    await waitForWeight(page, "5", "kg");
                    await page.waitForFunction(() =>
                        Number(document.body.getAttribute("data-refrescos")) >= 4,
                    null, { timeout: kRefreshLimit });
                } else {
                    await page.locator("section.metodo").first().waitFor();
                }
                const paths = watch.requests.map((request) => new URL(request.url()).pathname);
                assert.ok(paths.includes("/js/ServerFunctionExecutor.js"), paths.join(" "));
                assert.ok(paths.includes("/js/serverfunctions.js"), paths.join(" "));
                await closePage(tab);
            });
        });
    }
});

describe("frames page", () => {
    function rows(page, table) {
        return page.evaluate((id) => Array.from(document.querySelectorAll(`#${id} tbody tr`),
            (row) => Array.from(row.cells, (cell) => cell.textContent)), table);
    }

    it("shows frames live, escaped, with what each gave", async () => {
        await withProgram({}, async (program, scale) => {
            const tab = await openPage(program.origin(), "/tramas", [], { stream: true });
            await tab.page.setExtraHTTPHeaders(kOperadorHeaders);
            const { page } = tab;
            await page.waitForFunction(() => document.body.hasAttribute("data-eventos"),
                null, { timeout: kRefreshLimit });
            scale.send("ST,GS,+0001250kg");
            // Markup in a frame is the scale's bytes, shown as text.
            scale.send("ST,GS,<b>x</b>kg");
            await page.waitForFunction(() =>
                document.querySelectorAll("#tramas tbody tr").length >= 2,
            null, { timeout: kRefreshLimit });
            const frames = await rows(page, "tramas");
            assert.equal(frames[0][2], "ST,GS,+0001250kg<CR><LF>");
            assert.match(frames[0][3], /^53 54 2C 47 53/);
            assert.match(frames[0][4], /^peso .*1250 kg, bruto, estable$/);
            assert.equal(frames[1][2], "ST,GS,<x3C>b>x<x3C>/b>kg<CR><LF>");
            const chunks = (await rows(page, "trozos")).map((row) => row[2]).join("");
            assert.ok(chunks.includes("ST,GS,+0001250kg<CR><LF>"), chunks);
            assert.equal(await page.evaluate(() => document.querySelectorAll("main b").length), 0);
            await closePage(tab);
        });
    });

    it("tries a pasted description on its samples and the last frames, and shows why a bad one fails",
       async () => {
        await withProgram({}, async (program, scale) => {
            scale.send("ST,GS,+0001250kg");
            scale.send("US,NT,-0000003kg");
            const tab = await openPage(program.origin(), "/tramas", [], { stream: true });
            await tab.page.setExtraHTTPHeaders(kOperadorHeaders);
            const { page } = tab;
            await page.waitForFunction(() =>
                document.querySelectorAll("#tramas tbody tr").length >= 2,
            null, { timeout: kRefreshLimit });

            const and = fs.readFileSync(path.join(sourceDir, "formatos", "and.json"), "utf8");
            await page.fill("#descripcion", and);
            await page.click("#probar");
            await page.waitForFunction(() => !document.getElementById("prueba").hidden,
                null, { timeout: kRefreshLimit });
            const samples = await rows(page, "muestras");
            assert.ok(samples.length > 0);
            assert.ok(samples.every((row) => row[4] === "bien"), JSON.stringify(samples));
            const tried = await rows(page, "probadas");
            assert.deepEqual(tried.map((row) => row[1]),
                ["ST,GS,+0001250kg<CR><LF>", "US,NT,-0000003kg<CR><LF>"]);
            assert.equal(tried[0][3], "peso 1250 kg, bruto, estable");
            assert.match(tried[1][3], /^peso -?3 kg, neto, bajo cero$/);

            await page.fill("#descripcion", '{"nombre": "x", "paridad": "ninguna", "patron": "(?P<peso>1)"}');
            await page.click("#probar");
            await page.waitForFunction(() => document.getElementById("motivo").textContent !== "",
                null, { timeout: kRefreshLimit });
            assert.equal(await page.textContent("#motivo"),
                'La descripción no sirve: campo "trama": falta: sin ella no hay cómo cortar las tramas');
            assert.ok(await page.evaluate(() => document.getElementById("prueba").hidden));
            await closePage(tab);
        });
    });
});
