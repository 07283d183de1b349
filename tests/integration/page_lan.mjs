// Drives one host's page in headless Chromium, run inside that host's namespace
// by page_lan.test.sh. Role "a" sends a file to B through the page and then
// renames A in the settings drawer; role "b" accepts the request into a chosen
// folder and waits for A's new name. They meet through marker files in WORK.
// Every result is one "ok   - ..." or "FAIL - ..." line; the exit status is 1
// when any step failed.
//
//   node page_lan.mjs a|b   with PAGE_URL, WORK, SHOTS and the names below in
//   the environment.
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchChromium, text, texts } from '../../frontend/tests/browser/browser.mjs';

const role = process.argv[2];
const env = (name) => {
    const v = process.env[name];
    if (!v) throw new Error(`${name} is not set`);
    return v;
};
const pageUrl = env('PAGE_URL');
const work = env('WORK');
const shots = env('SHOTS');

let failed = false;
const ok = (what) => console.log(`ok   - ${role}: ${what}`);
const bad = (what) => {
    console.log(`FAIL - ${role}: ${what}`);
    failed = true;
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls get() until it returns something truthy or ms pass; returns the last value.
async function until(get, ms) {
    const end = Date.now() + ms;
    for (;;) {
        let got;
        try {
            got = await get();
        } catch {
            got = undefined;
        }
        if (got || Date.now() > end) return got;
        await sleep(100);
    }
}
const marker = (name) => path.join(work, `${name}.marker`);
const mark = (name) => writeFileSync(marker(name), '');
const waitMarker = (name, ms) => until(() => existsSync(marker(name)), ms);
// A stops early when a step fails; B's waits for A's side end then instead of timing out.
const aEnded = () => existsSync(marker('a-end'));

async function check(what, fn) {
    try {
        const result = await fn();
        if (result === false) bad(what);
        else ok(what);
        return result !== false;
    } catch (e) {
        bad(`${what}: ${e.message.split('\n')[0]}`);
        return false;
    }
}

async function sideA(page, shot) {
    const nameB = env('NAME_B');
    const ipB = env('IP_B');
    const otherIpB = env('OTHER_IP_B');
    const file = env('SEND_FILE');
    const newName = env('NEW_NAME_A');

    const rowB = page.locator('.device.online', { has: page.locator('.device-name', { hasText: nameB }) });
    const seen = await check(`device list shows ${nameB} from discovery`, async () => {
        await rowB.first().waitFor({ timeout: 20_000 });
        const ips = (await text(rowB.first().locator('.device-ips'))).split(', ').sort();
        if (JSON.stringify(ips) !== JSON.stringify([ipB, otherIpB].sort())) throw new Error(`addresses ${ips}`);
        return (await text(rowB.first().locator('.badge'))) === '广播';
    });
    await shot('a-devices');
    if (!seen) return;

    // B's page must be listening before the request goes out.
    if (!(await waitMarker('b-ready', 30_000))) {
        bad("B's page never came up");
        return;
    }
    const sent = await check('send flow: path prompt, target dialog with 1 of 2 reachable, 发送 (1)', async () => {
        await rowB.first().locator('button', { hasText: '📄 发送文件' }).click();
        const prompt = page.locator('.path-prompt');
        await prompt.waitFor({ timeout: 10_000 });
        if ((await text(prompt.locator('h2'))) !== '选择要发送的文件') throw new Error('prompt title');
        await prompt.locator('textarea').fill(file);
        await prompt.locator('button', { hasText: '确定' }).click();
        const dialog = page.locator('.target-dialog');
        await dialog.waitFor({ timeout: 15_000 });
        const hint = await text(dialog.locator('.hint-box'));
        if (!hint.startsWith('已探测到 1 个可达 IP（共 2 个）')) throw new Error(`hint ${JSON.stringify(hint)}`);
        const rows = (await texts(dialog.locator('.ip-row'))).sort();
        const want = [`${ipB}\n可达`, `${otherIpB}\n不可达`].sort();
        if (JSON.stringify(rows) !== JSON.stringify(want)) throw new Error(`rows ${JSON.stringify(rows)}`);
        await shot('a-target-dialog');
        await dialog.locator('button', { hasText: '发送 (1)' }).click();
        await dialog.waitFor({ state: 'detached', timeout: 10_000 });
    });
    if (!sent) return;

    const row = page.locator('.transfer', { has: page.locator('.transfer-name', { hasText: path.basename(file) }) });
    await check('transfer row reaches 完成 ✓', async () => {
        const status = await until(async () => {
            const s = await text(row.first().locator('.transfer-status'));
            return s === '完成 ✓' || /^(失败|被拒绝|已取消)/.test(s) ? s : '';
        }, 45_000);
        if (status !== '完成 ✓') throw new Error(`status ${JSON.stringify(status)}`);
        return (await text(row.first().locator('.transfer-pct'))) === '100%';
    });
    await shot('a-transfer-done');

    await check('settings drawer saves a new name', async () => {
        await page.locator('button', { hasText: '⚙ 设置' }).click();
        const drawer = page.locator('.settings-drawer');
        await drawer.waitFor({ timeout: 10_000 });
        await drawer.locator('#set-name').fill(newName);
        await shot('a-settings');
        await drawer.locator('button', { hasText: '保存' }).click();
        await drawer.waitFor({ state: 'detached', timeout: 10_000 });
    });
    mark('a-renamed');
    // Stay until B has seen the name, so the last screenshots come from a live pair.
    await waitMarker('b-done', 30_000);
}

async function sideB(page, shot) {
    const nameA = env('NAME_A');
    const newName = env('NEW_NAME_A');
    const saveDir = env('SAVE_DIR');
    const fileName = env('SEND_NAME');

    mark('b-ready');
    const dialog = page.locator('.request-dialog');
    await check('request dialog accepts into a chosen folder', async () => {
        await until(async () => aEnded() || (await dialog.isVisible()), 60_000);
        if (!(await dialog.isVisible())) throw new Error('no request dialog');
        const facts = [await text(dialog.locator('.request-sender')), await text(dialog.locator('.request-name'))];
        if (JSON.stringify(facts) !== JSON.stringify([nameA, fileName])) throw new Error(`facts ${facts}`);
        await dialog.locator('button', { hasText: '浏览' }).click();
        const prompt = page.locator('.path-prompt');
        await prompt.waitFor({ timeout: 10_000 });
        await prompt.locator('input').fill(saveDir);
        await prompt.locator('button', { hasText: '确定' }).click();
        const chosen = await until(async () => (await dialog.locator('input').inputValue()) === saveDir, 10_000);
        if (!chosen) throw new Error('the chosen folder never reached the dialog');
        await shot('b-request');
        await dialog.locator('button', { hasText: '✓ 接受' }).click();
        await dialog.waitFor({ state: 'detached', timeout: 10_000 });
    });

    const row = page.locator('.transfer', { has: page.locator('.transfer-name', { hasText: fileName }) });
    await check('receive row reaches 完成 ✓', async () => {
        const status = await until(async () => {
            const s = (await row.count()) ? await text(row.first().locator('.transfer-status')) : '';
            if (s === '完成 ✓' || /^(失败|被拒绝|已取消)/.test(s)) return s;
            return aEnded() ? `${s} (A stopped)` : '';
        }, 45_000);
        if (status !== '完成 ✓') throw new Error(`status ${JSON.stringify(status)}`);
        return (await text(row.first().locator('.transfer-icon'))) === '📥';
    });

    await until(() => existsSync(marker('a-renamed')) || aEnded(), 60_000);
    if (!existsSync(marker('a-renamed'))) {
        bad('A never saved its new name');
        return;
    }
    await check(`device list shows A's new name ${newName}`, async () => {
        const names = await until(async () => {
            const n = await texts(page.locator('.device.online .device-name'));
            return n.includes(newName) ? n : null;
        }, 15_000);
        if (!names) throw new Error(`names ${JSON.stringify(await texts(page.locator('.device .device-name')))}`);
        return !names.includes(nameA);
    });
    await shot('b-renamed');
    mark('b-done');
}

const profile = mkdtempSync(path.join(os.tmpdir(), `vestrel-page-${role}-`));
let context;
try {
    context = await launchChromium(profile);
    const page = await context.newPage();
    page.setDefaultTimeout(10_000);
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    page.on('console', (m) => {
        if (m.type() === 'error') problems.push(m.text());
    });
    page.on('dialog', async (d) => {
        problems.push(`alert: ${d.message()}`);
        await d.accept();
    });
    const shot = (name) => page.screenshot({ path: path.join(shots, `${name}.png`) }).catch(() => {});
    await page.goto(pageUrl, { timeout: 30_000 });
    await page.locator('.statusbar').waitFor({ timeout: 30_000 });
    await (role === 'a' ? sideA(page, shot) : sideB(page, shot));
    if (problems.length) bad(`script errors or alerts on the page: ${JSON.stringify(problems)}`);
} catch (e) {
    bad(`stopped: ${e.message.split('\n')[0]}`);
} finally {
    if (role === 'a') mark('a-end');
    await context?.close().catch(() => {});
    rmSync(profile, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
