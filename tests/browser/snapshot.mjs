// Draws the README's pictures of the two pages: the real program, headless,
// with a scale on a pseudo-terminal, seen by Debian's Chromium.
// Usage: node tests/browser/snapshot.mjs OUTPUT_DIR
import path from "node:path";

import { openBrowser, Program, Scale } from "./lib/harness.mjs";

const output = path.resolve(process.argv[2] || "docs");
const scale = await Scale.open();
const program = await Program.install({ scale, tare: "0.00" });
// The start page beside the window's picture, at about its height.
const browser = await openBrowser({ viewport: { width: 720, height: 467 } });
try {
    await program.start();
    scale.send("ST,GS,+0001250kg");
    const page = await browser.context.newPage();
    await page.goto(program.origin() + "/");
    await page.waitForFunction(() => document.body.className === "en-linea" &&
                                     document.getElementById("peso").textContent === "1250",
                               null, { timeout: 20000 });
    await page.screenshot({ path: path.join(output, "start-page.png") });

    await page.setViewportSize({ width: 900, height: 700 });
    await page.goto(program.origin() + "/ServerFunctionInvoker");
    const card = page.locator("section.metodo", {
        has: page.getByRole("heading", { name: "TServerMethods1.DamePeso", exact: true }),
    });
    await card.getByRole("button", { name: "Ejecutar" }).click();
    await card.locator(".resultado pre").waitFor();
    await page.screenshot({ path: path.join(output, "invoker-page.png"), fullPage: true });
    console.log(`snapshot: wrote ${path.join(output, "start-page.png")} and invoker-page.png`);
} finally {
    await browser.close();
    await program.stop();
    await scale.close();
    program.remove();
}
