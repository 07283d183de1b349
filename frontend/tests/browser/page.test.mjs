// The page in headless Chromium against the fake bridge: what the user sees and
// which bound calls the page makes.
import { test as nodeTest, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, mkdir, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeBridge } from './fake-bridge.mjs';
import { launchChromium, text, texts } from './browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.VESTREL_BUILD_DIR || path.resolve(here, '../../../build');
const shotDir = path.join(buildDir, 'page-screenshots');

const SETTINGS = {
    device_name: 'Studio-PC',
    discovery_port: 23456,
    transfer_port: 24000,
    auto_accept: false,
    default_save_directory: '/home/me/Downloads/Vestrel',
    monitored_nic_ids: [],
    multi_nic_transfer: true,
    parallel_connections: 8,
    heartbeat_interval_ms: 3000,
    device_timeout_ms: 10000,
    extra_broadcast_addresses: ['192.168.10.255'],
    manual_devices: [{ device_id: 'm-1', ip: '10.0.0.9', port: 23457 }],
    scan_ranges: ['192.168.1.0/24'],
    scan_interval_minutes: 60,
    close_behavior: 'ask',
    auto_start: true,
    device_guid: '5b0c9c1e-6f0a-4c55-9d0e-0f4e8f2c1a77',
};

const NICS = [
    { id: 'eth0', name: 'eth0', ip: '192.168.1.20', broadcast_address: '192.168.1.255', speed_mbps: 1000, selected: true },
    { id: 'wlan0', name: 'wlan0', ip: '10.0.0.20', broadcast_address: '10.0.0.255', speed_mbps: 1000, selected: true },
];

const DESK = {
    device_id: 'dev-desk',
    name: '设计部-工作站',
    ips: ['192.168.1.10', '10.0.0.10'],
    port: 23457,
    online: true,
    source: 'broadcast',
    last_seen_at: '0001-01-01T00:00:00Z',
    latency_ms: 0,
};
const NAS = { ...DESK, device_id: 'dev-nas', name: '', ips: ['192.168.1.50'], online: false, source: 'manual' };

function defaults() {
    return {
        GetDevices: () => [],
        GetTransfers: () => [],
        GetCurrentVersion: () => '1.0.0',
        GetSettings: () => structuredClone(SETTINGS),
        GetNics: () => structuredClone(NICS),
        SaveSettings: () => null,
        NotifyNameChange: () => null,
        AddManualDevice: () => null,
        AddScannedDevice: () => null,
        StartScan: () => null,
        AcceptTransfer: () => null,
        OpenFile: () => null,
        RevealFile: () => null,
        FileProperties: () => null,
        SetAutoStart: () => null,
    };
}

// A hung step fails its test instead of stalling the whole run.
const test = (name, fn) => nodeTest(name, { timeout: 60_000 }, fn);

let context;
let profile;

const HOOK = { timeout: 90_000 };

before(async () => {
    profile = await mkdtemp(path.join(os.tmpdir(), 'vestrel-page-'));
    await mkdir(shotDir, { recursive: true });
    context = await launchChromium(profile);
}, HOOK);

// What a test opened and did not close because it failed: closed before the next
// test starts, so a failure never leaves a server that keeps the run alive.
const leftovers = new Set();

afterEach(async () => {
    for (const close of leftovers) await close().catch(() => {});
    leftovers.clear();
});

after(async () => {
    await context?.close();
    await rm(profile, { recursive: true, force: true });
}, HOOK);

// Opens the page on a fresh fake bridge. Every alert is recorded and accepted;
// script errors on the page fail the test at `done`.
async function openPage(handlers = {}, { allowLoadErrors = false } = {}) {
    const bridge = await startFakeBridge({ ...defaults(), ...handlers });
    const page = await context.newPage();
    const closeBoth = async () => {
        await page.close();
        await bridge.close();
    };
    leftovers.add(closeBoth);
    page.setDefaultTimeout(5000);
    const problems = [];
    const alerts = [];
    page.on('pageerror', (e) => problems.push(e.message));
    page.on('console', (m) => {
        if (m.type() !== 'error' || m.text().startsWith('设置自启动失败')) return;
        if (allowLoadErrors && m.text().startsWith('Failed to load resource')) return;
        problems.push(m.text());
    });
    page.on('dialog', async (d) => {
        alerts.push(d.message());
        await d.accept();
    });
    await page.goto(bridge.url, { timeout: 30_000 });
    await bridge.waitForClients(1);
    await page.locator('.statusbar').waitFor();
    return {
        page,
        bridge,
        alerts,
        async done() {
            leftovers.delete(closeBoth);
            await closeBoth();
            assert.deepEqual(problems, [], 'no script errors on the page');
        },
    };
}

const shot = (page, name) => page.screenshot({ path: path.join(shotDir, `${name}.png`), animations: 'disabled' });

async function untilEqual(get, want, what) {
    const end = Date.now() + 5000;
    let got;
    for (;;) {
        got = await get();
        if (JSON.stringify(got) === JSON.stringify(want)) return;
        if (Date.now() > end) assert.deepEqual(got, want, what);
        await new Promise((r) => setTimeout(r, 25));
    }
}

test('window frame, empty lists and no text selection', async () => {
    const { page, done } = await openPage();
    assert.equal(await page.title(), 'vestrel');
    assert.equal(await page.locator('.brand').textContent(), '📡Vestrel');
    assert.deepEqual(await texts(page.locator('.titlebar-actions button')), ['🔍 IP扫描', '⚙ 设置']);
    assert.equal(await text(page.locator('.device-list')), '暂无在线设备\n等待广播发现或扫描...');
    assert.equal(await text(page.locator('.transfer-list')), '📭 暂无传输记录\n选择设备后点击"发送文件"开始传输');
    assert.equal(await page.locator('.statusbar').textContent(), '服务运行中|0 台在线');
    const sizes = await page.evaluate(() => ({
        title: document.querySelector('.titlebar').getBoundingClientRect().height,
        sidebar: document.querySelector('.sidebar').getBoundingClientRect().width,
        status: document.querySelector('.statusbar').getBoundingClientRect().height,
        dot: getComputedStyle(document.querySelector('.statusbar .dot')).backgroundColor,
        body: getComputedStyle(document.body).userSelect,
    }));
    assert.deepEqual(sizes, { title: 48, sidebar: 260, status: 30, dot: 'rgb(204, 204, 204)', body: 'none' });
    assert.equal(await page.locator('.panel-foot button', { hasText: '📄 发送文件' }).isDisabled(), true);
    await page.locator('button', { hasText: '+ 手动添加' }).click();
    assert.equal(await page.evaluate(() => getComputedStyle(document.activeElement).userSelect), 'text');
    await page.keyboard.press('Escape');
    await shot(page, 'main-empty');
    await done();
});

test('device list from GetDevices and device events', async () => {
    const { page, bridge, done } = await openPage({ GetDevices: () => [DESK, NAS] });
    const online = page.locator('.device.online');
    const offline = page.locator('.device.offline');
    await online.first().waitFor();
    assert.deepEqual(await texts(online.locator('.device-name')), ['设计部-工作站']);
    assert.equal(await text(online.locator('.badge')), '广播');
    assert.equal(await text(online.locator('.device-ips')), '192.168.1.10, 10.0.0.10');
    assert.equal(await text(page.locator('.section-title')), '离线');
    assert.deepEqual(await texts(offline.locator('.device-name')), ['192.168.1.50']);
    assert.equal(await text(offline.locator('.badge')), '手动');
    assert.equal(await offline.locator('button').count(), 0, 'offline rows carry no buttons');
    assert.equal(await text(page.locator('.sidebar .count')), '1');

    // Selecting enables the footer's send button; offline rows cannot be selected.
    await offline.click();
    assert.equal(await page.locator('.device.selected').count(), 0);
    await online.click();
    assert.equal(await page.locator('.device.selected .device-name').innerText(), '设计部-工作站');
    assert.equal(await page.locator('.panel-foot button', { hasText: '📄 发送文件' }).isEnabled(), true);

    bridge.emit('device:online', { ...NAS, name: 'NAS', latency_ms: 12, source: 'scan' });
    bridge.emit('device:online', { ...DESK, device_id: 'dev-new', name: 'Laptop', ips: ['192.168.1.77'], online: false });
    bridge.emit('device:added', { ...DESK, name: 'changed', online: false }); // already listed: nothing changes
    await untilEqual(() => texts(page.locator('.device.online .device-name')), ['设计部-工作站', 'NAS', 'Laptop'], 'online rows');
    assert.equal(await page.locator('.section-title').count(), 0, 'no offline section once all are online');
    assert.equal(await text(page.locator('.device[data-device-id="dev-nas"] .latency')), '12ms');
    assert.equal(await text(page.locator('.device[data-device-id="dev-nas"] .badge')), '扫描');
    assert.equal(await page.locator('.statusbar').textContent(), '服务运行中|3 台在线');
    assert.equal(
        await page.locator('.statusbar .dot').evaluate((e) => getComputedStyle(e).backgroundColor),
        'rgb(34, 197, 94)',
    );

    bridge.emit('device:offline', { device_id: 'dev-desk' });
    await untilEqual(() => texts(page.locator('.device.offline .device-name')), ['设计部-工作站'], 'offline rows');
    assert.equal(await page.locator('.device.selected').count(), 0, 'an offline row is never highlighted');
    assert.equal(await page.locator('.panel-foot button', { hasText: '📄 发送文件' }).isDisabled(), true);
    bridge.emit('device:added', { ...DESK, device_id: 'dev-manual', name: '', ips: ['10.1.1.1'], online: true, source: 'manual' });
    await untilEqual(() => texts(page.locator('.device.offline .device-name')), ['设计部-工作站', '10.1.1.1'], 'added device offline');
    await done();
});

test('add by address', async () => {
    let fail = true;
    const { page, bridge, done } = await openPage({
        AddManualDevice: () => {
            if (fail) throw new Error('写入失败');
            return null;
        },
    });
    await page.locator('button', { hasText: '+ 手动添加' }).click();
    const field = page.locator('.add-field input');
    assert.equal(await field.getAttribute('placeholder'), 'IP 或 IP:端口');
    await field.fill('  192.168.1.5:23457:9 ');
    await field.press('Enter');
    assert.deepEqual(await bridge.waitForCall('AddManualDevice'), ['192.168.1.5', 23457]);
    await page.waitForTimeout(100);
    assert.equal(await field.inputValue(), '  192.168.1.5:23457:9 ', 'a failed add keeps the field open with its text');
    fail = false;
    await field.fill('192.168.1.5:abc');
    await page.locator('.add-field button', { hasText: '确认' }).click();
    assert.deepEqual(await bridge.waitForCall('AddManualDevice', 2), ['192.168.1.5', 0]);
    await page.locator('.add-field').waitFor({ state: 'detached' });
    await page.locator('button', { hasText: '+ 手动添加' }).click();
    assert.equal(await page.locator('.add-field input').inputValue(), '', 'the field opens empty');
    await done();
});

test('file send flow through the path prompt and the target address dialog', async () => {
    let bridgeRef;
    const { page, bridge, alerts, done } = await openPage({
        GetDevices: () => [DESK],
        SelectFiles: async () => (await bridgeRef.dialog('files', '选择要发送的文件')).paths,
        ProbeTargetIPs: () => [
            { ip: '192.168.1.10', reachable: true, selected: true },
            { ip: '10.0.0.10', reachable: false, selected: false },
        ],
        SendFileWithIps: () => null,
    });
    bridgeRef = bridge;
    await page.locator('.device.online button', { hasText: '📄 发送文件' }).click();
    const prompt = page.locator('.path-prompt');
    await prompt.waitFor();
    assert.equal(await text(prompt.locator('h2')), '选择要发送的文件');
    await prompt.locator('textarea').fill('/home/me/报告.pdf\n\n/home/me/video.mp4');
    await shot(page, 'path-prompt');
    await prompt.locator('button', { hasText: '确定' }).click();

    const dialog = page.locator('.target-dialog');
    await dialog.waitFor();
    assert.equal(await text(dialog.locator('h2')), '选择目标 IP - 设计部-工作站');
    assert.equal(await text(dialog.locator('.hint-box')), '已探测到 1 个可达 IP（共 2 个）\n默认全选，取消勾选可排除特定链路');
    assert.deepEqual(await texts(dialog.locator('.ip-row')), ['192.168.1.10\n可达', '10.0.0.10\n不可达']);
    assert.equal(await text(dialog.locator('.foot-right .primary')), '发送 (1)');
    assert.equal(await dialog.locator('.ip-row input').nth(1).isDisabled(), true);
    await dialog.locator('.ip-row').nth(1).click({ force: true }); // unreachable: nothing flips
    assert.equal(await text(dialog.locator('.foot-right .primary')), '发送 (1)');
    await shot(page, 'target-dialog');
    await dialog.locator('button', { hasText: '发送 (1)' }).click();
    assert.deepEqual(await bridge.waitForCall('SendFileWithIps'), ['dev-desk', '/home/me/报告.pdf', ['192.168.1.10']]);

    // The second file gets its own dialog; with nothing chosen it cannot be sent.
    await untilEqual(() => bridge.argsOf('ProbeTargetIPs').length, 2, 'second probe');
    await dialog.waitFor();
    await dialog.locator('button', { hasText: '全不选' }).click();
    await dialog.locator('button', { hasText: '发送 (0)' }).click();
    await untilEqual(() => alerts, ['请至少选择一个 IP'], 'alert');
    assert.equal(await dialog.isVisible(), true);
    await dialog.locator('button', { hasText: '全选' }).click();
    assert.equal(await text(dialog.locator('.foot-right .primary')), '发送 (2)');
    await dialog.locator('button', { hasText: '取消' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.waitForTimeout(100);
    assert.equal(bridge.argsOf('SendFileWithIps').length, 1, 'cancel sends nothing');
    await done();
});

test('folder send flow sends over every address after select all', async () => {
    let bridgeRef;
    const { page, bridge, done } = await openPage({
        GetDevices: () => [DESK],
        SelectFolderDialog: async () => (await bridgeRef.dialog('folder', '选择要发送的文件夹')).path,
        ProbeTargetIPs: () => [
            { ip: '192.168.1.10', reachable: false, selected: false },
            { ip: '10.0.0.10', reachable: true, selected: true },
        ],
        SendFolderWithIps: () => {
            throw new Error('设备不存在：dev-desk');
        },
    });
    bridgeRef = bridge;
    await page.locator('.device.online button', { hasText: '📁 文件夹' }).click();
    assert.equal(await page.locator('.device.selected').count(), 0, 'the row buttons do not select');
    const prompt = page.locator('.path-prompt');
    await prompt.locator('input').fill('/home/me/相册');
    await prompt.locator('input').press('Enter');
    const dialog = page.locator('.target-dialog');
    await dialog.locator('button', { hasText: '全选' }).click();
    await dialog.locator('button', { hasText: '发送 (2)' }).click();
    assert.deepEqual(await bridge.waitForCall('SendFolderWithIps'), ['dev-desk', '/home/me/相册', ['192.168.1.10', '10.0.0.10']]);
    await dialog.waitFor({ state: 'detached' });
    await done();
});

test('incoming request dialog accepts into a chosen folder', async () => {
    let bridgeRef;
    const { page, bridge, done } = await openPage({
        SelectSaveDir: async () => (await bridgeRef.dialog('folder', '选择接收保存目录')).path,
    });
    bridgeRef = bridge;
    bridge.emit('transfer:request', {
        transfer_id: 't-1', sender_name: 'Laptop', file_name: 'a.bin', file_size: 500, is_folder: false, file_count: 0,
    });
    const dialog = page.locator('.request-dialog');
    await dialog.waitFor();
    assert.equal(await text(dialog.locator('.facts')), '来自\nLaptop\n文件名\na.bin\n大小\n0.5 KB');
    bridge.emit('transfer:request', {
        transfer_id: 't-2', sender_name: '市场部-MacBook', file_name: '2024 年度照片合集（原图）', file_size: 1536, is_folder: true, file_count: 3,
    });
    await untilEqual(() => text(dialog.locator('.request-sender')), '市场部-MacBook', 'the newer request replaces the first');
    assert.equal(await text(dialog.locator('.facts')), '来自\n市场部-MacBook\n文件夹\n2024 年度照片合集（原图）\n大小\n1.5 KB · 3 个文件');
    assert.equal(await dialog.locator('input').getAttribute('placeholder'), '默认下载目录');
    await dialog.locator('button', { hasText: '浏览' }).click();
    const prompt = page.locator('.path-prompt');
    assert.equal(await text(prompt.locator('h2')), '选择接收保存目录');
    await prompt.locator('input').fill('/srv/incoming');
    await prompt.locator('button', { hasText: '确定' }).click();
    await untilEqual(() => dialog.locator('input').inputValue(), '/srv/incoming', 'save folder');
    await page.mouse.click(20, 680); // the backdrop does nothing here
    assert.equal(await dialog.isVisible(), true);
    await shot(page, 'request-dialog');
    await dialog.locator('button', { hasText: '✓ 接受' }).click();
    assert.deepEqual(await bridge.waitForCall('AcceptTransfer'), ['t-2', '/srv/incoming', true]);
    await dialog.waitFor({ state: 'detached' });

    // The next request starts with an empty folder; refusing passes false.
    bridge.emit('transfer:request', { transfer_id: 't-3', sender_name: 'X', file_name: 'b', file_size: 0, is_folder: false, file_count: 0 });
    await dialog.waitFor();
    assert.equal(await dialog.locator('input').inputValue(), '');
    assert.equal(await text(dialog.locator('.request-size')), '0.0 KB');
    await dialog.locator('button', { hasText: '✗ 拒绝' }).click();
    assert.deepEqual(await bridge.waitForCall('AcceptTransfer', 2), ['t-3', '', false]);
    await done();
});

test('transfer rows, progress and the context menu', async () => {
    const base = { direction: 'send', file_name: '项目资料-最终版.zip', total_size: 209715200, transferred: 0, speed_bps: 0, peer_name: '设计部-工作站' };
    const { page, bridge, done } = await openPage({
        GetDevices: () => [DESK, NAS],
        GetTransfers: () => [
            { ...base, transfer_id: 'old', status: 'failed', direction: 'receive', file_name: 'notes.txt', total_size: 2304, transferred: 1024, error_msg: '连接中断' },
        ],
    });
    const rows = page.locator('.transfer');
    await rows.first().waitFor();
    bridge.emit('transfer:update', { ...base, transfer_id: 'big', status: 'preparing' });
    await untilEqual(() => texts(rows.locator('.transfer-name')), ['项目资料-最终版.zip', 'notes.txt'], 'newest first');
    const big = page.locator('.transfer[data-transfer-id="big"]');
    assert.equal(await text(big.locator('.transfer-status')), '准备中...');
    assert.equal(await text(big.locator('.transfer-size')), '200.0 MB');
    assert.equal(await text(page.locator('.transfer[data-transfer-id="old"] .transfer-status')), '失败: 连接中断');
    assert.equal(await text(page.locator('.transfer[data-transfer-id="old"] .transfer-icon')), '📥');

    bridge.emit('transfer:update', { ...base, transfer_id: 'big', status: 'transfer', transferred: 1048576, speed_bps: 1572864 });
    await untilEqual(() => text(big.locator('.transfer-pct')), '1%', 'progress');
    assert.equal(await text(big.locator('.transfer-status')), '1.5 MB/s');
    assert.match(await big.getAttribute('class'), /active/);
    bridge.emit('transfer:update', { ...base, transfer_id: 'big', status: 'transfer', transferred: 146800640, speed_bps: 0 });
    await untilEqual(() => text(big.locator('.transfer-pct')), '70%', 'progress');
    assert.equal(await text(big.locator('.transfer-status')), '', 'no speed, no label');
    bridge.emit('transfer:update', { ...base, transfer_id: 'big', status: 'done', transferred: 209715200, file_path: '/home/me/项目资料-最终版.zip' });
    await untilEqual(() => text(big.locator('.transfer-status')), '完成 ✓', 'done');
    assert.equal(await text(big.locator('.transfer-pct')), '100%');
    await page.waitForTimeout(400); // let the bar's width transition end
    const bar = await big.locator('.bar-fill').evaluate((e) => ({
        colour: getComputedStyle(e).backgroundColor,
        full: Math.round(e.getBoundingClientRect().width) === Math.round(e.parentElement.getBoundingClientRect().width),
    }));
    assert.deepEqual(bar, { colour: 'rgb(22, 163, 74)', full: true });
    assert.doesNotMatch(await big.getAttribute('class'), /active/);
    assert.equal(await text(page.locator('.transfers .count')), '2');

    // Done with a path: every item enabled; the call goes out and the menu closes.
    await big.click({ button: 'right' });
    const menu = page.locator('.context-menu');
    await menu.waitFor();
    assert.deepEqual(await texts(menu.locator('.menu-item')), ['打开文件', '打开文件所在位置', '属性']);
    assert.equal(await menu.locator('.menu-item.disabled').count(), 0);
    await shot(page, 'context-menu');
    await menu.locator('.menu-item', { hasText: '打开文件所在位置' }).click();
    assert.deepEqual(await bridge.waitForCall('RevealFile'), ['/home/me/项目资料-最终版.zip']);
    await menu.waitFor({ state: 'detached' });

    // No path: all disabled; clicking one only closes the menu.
    const old = page.locator('.transfer[data-transfer-id="old"]');
    await old.click({ button: 'right' });
    assert.equal(await menu.locator('.menu-item.disabled').count(), 3);
    assert.equal(await menu.locator('.menu-item.disabled').first().evaluate((e) => getComputedStyle(e).color), 'rgb(187, 187, 187)');
    await menu.locator('.menu-separator').click(); // inside the menu, not an item: stays open
    assert.equal(await menu.isVisible(), true);
    await big.click({ button: 'right' }); // moves to the other row
    assert.equal(await menu.locator('.menu-item.disabled').count(), 0);
    await page.mouse.click(700, 650); // outside: closes
    await menu.waitFor({ state: 'detached' });
    await old.click({ button: 'right' });
    await menu.locator('.menu-item', { hasText: '属性' }).click({ force: true });
    await menu.waitFor({ state: 'detached' });
    assert.equal(bridge.argsOf('FileProperties').length, 0);

    await old.dblclick();
    await big.dblclick();
    assert.deepEqual(await bridge.waitForCall('OpenFile'), ['/home/me/项目资料-最终版.zip']);
    await page.waitForTimeout(100);
    assert.equal(bridge.argsOf('OpenFile').length, 1, 'a row that is not done opens nothing');
    await done();
});

test('every transfer status with its label and colours', async () => {
    const t = (id, status, extra = {}) => ({
        transfer_id: id, direction: 'send', status, file_name: `${id}.dat`, total_size: 1048576,
        transferred: 0, speed_bps: 0, peer_name: '设计部-工作站', ...extra,
    });
    const records = [
        t('rejected', 'rejected', { error_msg: '对方拒绝了传输' }),
        t('canceled', 'canceled', { direction: 'receive', transferred: 262144 }),
        t('failed', 'failed', { transferred: 524288 }),
        t('done', 'done', { direction: 'receive', transferred: 1048576, file_name: '季度报告-2024Q4-财务部-最终确认版本-请勿外传-带附件与全部说明.xlsx', file_path: '/x' }),
        t('transfer', 'transfer', { total_size: 5368709120, transferred: 2147483648, speed_bps: 91750400, file_name: 'ubuntu-24.04-desktop-amd64.iso' }),
        t('accepted', 'accepted', { direction: 'receive' }),
        t('waiting', 'waiting'),
        t('preparing', 'preparing', { total_size: 0 }),
        t('odd', 'paused'),
    ];
    const laptop = { ...DESK, device_id: 'dev-laptop', name: 'MacBook-Pro', ips: ['192.168.1.23'], source: 'manual', latency_ms: 3 };
    const scanned = { ...DESK, device_id: 'dev-scan', name: '会议室电脑', ips: ['10.0.1.9'], source: 'scan' };
    const { page, done } = await openPage({ GetDevices: () => [DESK, laptop, scanned, NAS], GetTransfers: () => records });
    await page.locator('.transfer').first().waitFor();
    const want = {
        odd: ['paused', 'rgb(136, 136, 136)', 'rgb(37, 99, 235)', '0%'],
        preparing: ['准备中...', 'rgb(136, 136, 136)', 'rgb(37, 99, 235)', '0%'],
        waiting: ['等待确认', 'rgb(245, 158, 11)', 'rgb(37, 99, 235)', '0%'],
        accepted: ['已接受', 'rgb(96, 165, 250)', 'rgb(37, 99, 235)', '0%'],
        transfer: ['87.5 MB/s', 'rgb(74, 222, 128)', 'rgb(37, 99, 235)', '40%'],
        done: ['完成 ✓', 'rgb(74, 222, 128)', 'rgb(22, 163, 74)', '100%'],
        failed: ['失败: ', 'rgb(248, 113, 113)', 'rgb(220, 38, 38)', '50%'],
        canceled: ['已取消', 'rgb(136, 136, 136)', 'rgb(37, 99, 235)', '25%'],
        rejected: ['被拒绝', 'rgb(248, 113, 113)', 'rgb(220, 38, 38)', '0%'],
    };
    const got = await page.locator('.transfer').evaluateAll((rows) =>
        Object.fromEntries(rows.map((r) => [r.dataset.transferId, [
            r.querySelector('.transfer-status').textContent,
            getComputedStyle(r.querySelector('.transfer-status')).color,
            getComputedStyle(r.querySelector('.bar-fill')).backgroundColor,
            r.querySelector('.transfer-pct').textContent,
        ]])));
    assert.deepEqual(got, want);
    assert.deepEqual(Object.keys(got), records.map((r) => r.transfer_id).reverse(), 'newest first');
    assert.deepEqual(
        await page.locator('.transfer.active').evaluateAll((rs) => rs.map((r) => r.dataset.transferId)),
        ['accepted', 'transfer'],
    );
    assert.equal(await text(page.locator('.transfer[data-transfer-id="transfer"] .transfer-size')), '5.00 GB');
    await page.locator('.device.online').nth(1).click();
    await shot(page, 'main-devices-transfers');
    await done();
});

test('settings drawer saves a changed name', async () => {
    const { page, bridge, done } = await openPage();
    await page.locator('button', { hasText: '⚙ 设置' }).click();
    const drawer = page.locator('.settings-drawer');
    await drawer.waitFor();
    const box = await drawer.boundingBox();
    assert.deepEqual([box.x + box.width, box.width, box.height], [1100, 340, 700]);
    assert.equal(await drawer.locator('#set-name').inputValue(), 'Studio-PC');
    assert.deepEqual(await texts(drawer.locator('.nic-row')), ['eth0 (192.168.1.20)', 'wlan0 (10.0.0.20)']);
    const nicBoxes = drawer.locator('.nic-row input');
    assert.deepEqual([await nicBoxes.nth(0).isChecked(), await nicBoxes.nth(1).isChecked()], [true, true]);
    await drawer.locator('.nic-row').nth(1).click();
    assert.deepEqual([await nicBoxes.nth(0).isChecked(), await nicBoxes.nth(1).isChecked()], [false, true]);

    await drawer.locator('#set-name').fill('新名字-工作站');
    const extra = drawer.locator('input[placeholder="如 192.168.10.255"]');
    await extra.fill(' 10.0.0.255 ');
    await extra.press('Enter');
    await shot(page, 'settings-drawer');
    await drawer.locator('#set-parallel').fill('');
    await drawer.locator('#set-close').selectOption('quit');
    await drawer.locator('button', { hasText: '保存' }).click();
    const [saved] = await bridge.waitForCall('SaveSettings');
    assert.deepEqual(saved, {
        ...SETTINGS,
        device_name: '新名字-工作站',
        monitored_nic_ids: ['wlan0'],
        extra_broadcast_addresses: ['192.168.10.255', '10.0.0.255'],
        parallel_connections: 0,
        close_behavior: 'quit',
    });
    assert.deepEqual(await bridge.waitForCall('NotifyNameChange'), ['新名字-工作站']);
    await drawer.waitFor({ state: 'detached' });

    // Unchanged name: saved without announcing it.
    await page.locator('button', { hasText: '⚙ 设置' }).click();
    await drawer.locator('button', { hasText: '保存' }).click();
    await bridge.waitForCall('SaveSettings', 2);
    await drawer.waitFor({ state: 'detached' });
    assert.equal(bridge.argsOf('NotifyNameChange').length, 1);
    await done();
});

test('settings drawer: auto start failure and a failed save', async () => {
    const { page, bridge, alerts, done } = await openPage({
        SetAutoStart: () => {
            throw new Error('写入注册表失败：permission denied');
        },
        SaveSettings: () => {
            throw new Error('disk full');
        },
    });
    await page.locator('button', { hasText: '⚙ 设置' }).click();
    const drawer = page.locator('.settings-drawer');
    const auto = drawer.locator('.check-row', { hasText: '随系统自动启动' }).locator('input');
    assert.equal(await auto.isChecked(), true);
    await auto.click();
    assert.deepEqual(await bridge.waitForCall('SetAutoStart'), [false]);
    await untilEqual(() => alerts, ['设置自启动失败：写入注册表失败：permission denied'], 'alert');
    await untilEqual(() => auto.isChecked(), true, 'the box keeps its old state');
    await drawer.locator('button', { hasText: '保存' }).click();
    await bridge.waitForCall('SaveSettings');
    await untilEqual(() => text(drawer.locator('.drawer-foot .primary')), '保存', 'save enabled again');
    assert.equal(await drawer.isVisible(), true);
    await drawer.locator('button', { hasText: '取消' }).click();
    await drawer.waitFor({ state: 'detached' });
    await done();
});

test('scan drawer runs a scan and adds what it found', async () => {
    const { page, bridge, done } = await openPage();
    await page.locator('button', { hasText: '🔍 IP扫描' }).click();
    const drawer = page.locator('.scan-drawer');
    await drawer.waitFor();
    const box = await drawer.boundingBox();
    assert.deepEqual([box.x + box.width, box.width], [1100, 380]);
    await untilEqual(() => texts(drawer.locator('.list-row .mono')), ['192.168.1.0/24'], 'ranges');
    assert.equal(await text(drawer.locator('.hint')), '点击"立即扫描"开始搜索');
    const rangeField = drawer.locator('input[placeholder="如 192.168.10.0/24 或 10.0.1.1-50"]');
    await rangeField.fill('  10.0.1.1-50 ');
    await rangeField.press('Enter');
    await rangeField.fill('192.168.1.0/24');
    await drawer.locator('.input-row button', { hasText: '添加' }).nth(1).click();
    assert.deepEqual(await texts(drawer.locator('.list-row .mono')), ['192.168.1.0/24', '10.0.1.1-50']);
    await drawer.locator('#scan-interval').selectOption('120');

    await drawer.locator('button', { hasText: '▶ 立即扫描' }).click();
    const [saved] = await bridge.waitForCall('SaveSettings');
    assert.deepEqual(saved, { ...SETTINGS, scan_ranges: ['192.168.1.0/24', '10.0.1.1-50'], scan_interval_minutes: 120 });
    await bridge.waitForCall('StartScan');
    assert.equal(await text(drawer.locator('.scan-button')), '扫描中...');
    assert.equal(await drawer.locator('.scan-button').isDisabled(), true);

    bridge.emit('scan:start', { total: 305 });
    bridge.emit('scan:progress', { scanned: 183, total: 305 });
    bridge.emit('scan:result', { ip: '192.168.1.7', device_name: '财务部-PC', device_id: 'd7', port: 23460, latency_ms: 4 });
    bridge.emit('scan:result', { ip: '10.0.1.3', device_name: '', device_id: 'd3', port: 0, latency_ms: 0 });
    bridge.emit('scan:result', { ip: '10.0.1.9', device_name: '会议室', device_id: 'd9', port: 23457, latency_ms: 11 });
    bridge.emit('scan:result', { ip: '10.0.1.3', device_name: 'dup', device_id: 'd3', port: 0, latency_ms: 0 });
    await untilEqual(() => texts(drawer.locator('.result-name')), ['财务部-PC', 'Unknown', '会议室'], 'results');
    assert.equal(await text(drawer.locator('.scan-progress-text')), '已扫描 183 / 305 个 IP\n60%');
    assert.deepEqual(await texts(drawer.locator('.result-addr')), ['192.168.1.7:23460\n4ms', '10.0.1.3:0', '10.0.1.9:23457\n11ms']);
    assert.equal(await text(drawer.locator('.results-head h3')), '发现的设备（3）');

    await drawer.locator('.result-row').nth(0).click();
    await drawer.locator('.result-row').nth(1).click();
    assert.equal(await text(drawer.locator('.results-head button')), '添加选中 (2)');
    await shot(page, 'scan-drawer');
    bridge.emit('scan:done', null);
    await untilEqual(() => text(drawer.locator('.scan-button')), '▶ 立即扫描', 'scan ended');
    await drawer.locator('button', { hasText: '✓ 添加选中设备（2）' }).click();
    assert.deepEqual(await bridge.waitForCall('AddScannedDevice', 2), ['10.0.1.3', 24000, '']);
    assert.deepEqual(bridge.argsOf('AddScannedDevice')[0], ['192.168.1.7', 23460, '财务部-PC']);
    await untilEqual(() => texts(drawer.locator('.added-mark')), ['已添加', '已添加'], 'added marks');
    assert.equal(await drawer.locator('.result-row.selected').count(), 0, 'selection cleared');
    assert.equal(await drawer.locator('.result-row input').nth(0).isDisabled(), true);
    await drawer.locator('.result-row').nth(0).click({ force: true });
    assert.equal(await drawer.locator('.result-row.selected').count(), 0, 'an added row cannot be selected');

    // Direct add marks a result with that address as added.
    const direct = drawer.locator('input[placeholder="IP 或 IP:端口，如 192.168.1.5 或 192.168.1.5:23457"]');
    await direct.fill('10.0.1.9:23457');
    await direct.press('Enter');
    assert.deepEqual(await bridge.waitForCall('AddManualDevice'), ['10.0.1.9', 23457]);
    await untilEqual(() => texts(drawer.locator('.added-mark')), ['已添加', '已添加', '已添加'], 'direct add');
    assert.equal(await direct.inputValue(), '');

    await page.mouse.click(200, 300); // the backdrop closes the drawer
    await drawer.waitFor({ state: 'detached' });
    bridge.emit('scan:start', { total: 5 }); // no subscription left: harmless
    await done();
});

test('update offer, a failed download and a second try', async () => {
    let finish;
    let fail = true;
    const { page, bridge, alerts, done } = await openPage({
        DownloadAndInstall: () =>
            new Promise((resolve, reject) => {
                finish = () => (fail ? reject(new Error('网络请求失败：connection refused')) : resolve(null));
            }),
    });
    // A forced offer has no "暂不升级" and still closes with ✕; no notes, no notes section.
    bridge.emit('update:available', { version: '2.0.0', download_url: 'u', release_note: '', force_update: true });
    const dialog = page.locator('.update-dialog');
    await dialog.waitFor();
    assert.equal(await dialog.locator('button', { hasText: '暂不升级' }).count(), 0);
    assert.equal(await dialog.locator('.release-note').count(), 0);
    assert.equal(await text(dialog.locator('.force-notice')), '⚠️ 此更新为强制更新，请务必升级以获得最佳体验');
    await shot(page, 'update-dialog-forced');
    await dialog.locator('button[title="关闭"]').click();
    await dialog.waitFor({ state: 'detached' });

    bridge.emit('update:available', {
        version: '1.2.0',
        download_url: 'https://updates.invalid/vestrel-1.2.0.zip',
        release_note: '• 传输速度提升 30%\n• 修复扫描时偶发的崩溃\n• 新增跨网段广播设置',
        force_update: false,
    });
    await dialog.waitFor();
    assert.equal(await text(dialog.locator('.version-box')), '当前版本：1.0.0\n最新版本：1.2.0');
    assert.equal(await dialog.locator('.latest-version').evaluate((e) => getComputedStyle(e).color), 'rgb(34, 197, 94)');
    assert.equal(await text(dialog.locator('.note-text')), '• 传输速度提升 30%\n• 修复扫描时偶发的崩溃\n• 新增跨网段广播设置');
    assert.equal(await dialog.locator('.force-notice').count(), 0);
    await shot(page, 'update-dialog');

    await dialog.locator('button', { hasText: '立即下载' }).click();
    assert.deepEqual(await bridge.waitForCall('DownloadAndInstall'), ['https://updates.invalid/vestrel-1.2.0.zip']);
    assert.equal(await text(dialog.locator('.modal-foot .primary')), '下载中...');
    assert.equal(await dialog.locator('button', { hasText: '暂不升级' }).isDisabled(), true);
    finish();
    await untilEqual(() => alerts, ['下载失败：网络请求失败：connection refused'], 'alert');
    await untilEqual(() => dialog.locator('.modal-foot .primary').isEnabled(), true, 'buttons work again');
    assert.equal(await text(dialog.locator('.modal-foot .primary')), '立即下载');
    assert.equal(await dialog.locator('button', { hasText: '暂不升级' }).isEnabled(), true);

    fail = false;
    await dialog.locator('button', { hasText: '立即下载' }).click();
    await bridge.waitForCall('DownloadAndInstall', 2);
    finish();
    await dialog.waitFor({ state: 'detached' });

    await done();
});

test('the event stream comes back after a drop', async () => {
    const { page, bridge, done } = await openPage({}, { allowLoadErrors: true });
    // The first reconnect is refused, so the page's own retry has to make a new stream.
    bridge.dropEventStreams(1);
    await untilEqual(async () => bridge.connections >= 3, true, 'reconnected after a refusal');
    await bridge.waitForClients(1);
    bridge.emit('device:online', DESK);
    await page.locator('.device.online').waitFor();
    await done();
});
