// The main window: holds the page's devices and transfers, keeps them current
// from the program's events, and hosts every dialog and drawer.
import { html } from 'htm/preact';
import { useState, useEffect, useRef, useCallback } from 'preact/hooks';
import { call, on, answerDialog } from '../bridge.js';
import {
    applyOnline, applyAdded, applyOffline, mergeLoadedDevices, findDevice, onlineDevices,
} from '../lib/devices.js';
import { applyTransferUpdate, mergeLoadedTransfers } from '../lib/transfers.js';
import { displayName } from '../lib/format.js';
import { addressListFromProbe, selectedIps } from '../lib/targets.js';
import { TitleBar, DeviceList, TransferList, StatusBar, ContextMenu } from './main-window.js';
import { TargetDialog, RequestDialog, UpdateDialog, PathPrompt } from './dialogs.js';
import { SettingsDrawer } from './settings-drawer.js';
import { ScanDrawer } from './scan-drawer.js';
import { errorText, showAlert } from './common.js';

const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

export function App() {
    const [devices, setDevices] = useState([]);
    const devicesRef = useRef(devices);
    devicesRef.current = devices;
    const [transfers, setTransfers] = useState(() => new Map());
    const [selectedId, setSelectedId] = useState(null);
    const [menu, setMenu] = useState(null);
    const [drawers, setDrawers] = useState([]); // open drawers in the order they were opened
    const drawerKeys = useRef(0);
    const [request, setRequest] = useState(null);
    const requestRef = useRef(null);
    requestRef.current = request;
    const [saveDir, setSaveDir] = useState('');
    const [target, setTarget] = useState(null);
    const targetDone = useRef(null);
    const flows = useRef(Promise.resolve());
    const [probing, setProbing] = useState(false);
    const [version, setVersion] = useState('');
    const [offer, setOffer] = useState(null);
    const [updateVisible, setUpdateVisible] = useState(false);
    const [downloading, setDownloading] = useState(false);
    const [prompts, setPrompts] = useState([]);

    useEffect(() => {
        const offs = [
            on('device:online', (d) => setDevices((l) => applyOnline(l, d))),
            on('device:added', (d) => setDevices((l) => applyAdded(l, d))),
            on('device:offline', (p) => setDevices((l) => applyOffline(l, p))),
            on('transfer:update', (t) => setTransfers((m) => applyTransferUpdate(m, t))),
            on('transfer:request', (r) => isRecord(r) && setRequest(r)),
            on('update:available', (o) => {
                if (!isRecord(o)) return;
                setOffer(o);
                setUpdateVisible(true);
            }),
            on('shell:dialog', (p) => isRecord(p) && setPrompts((q) => [...q, p])),
        ];
        call('GetDevices').then((r) => setDevices((l) => mergeLoadedDevices(l, r))).catch(() => {});
        call('GetTransfers').then((r) => setTransfers((m) => mergeLoadedTransfers(m, r))).catch(() => {});
        call('GetCurrentVersion').then((v) => setVersion(String(v ?? ''))).catch(() => {});
        return () => offs.forEach((off) => off());
    }, []);

    // Target selection for one path; resolves once the user has sent or cancelled.
    async function selectTarget(deviceId, kind, path) {
        const device = findDevice(devicesRef.current, deviceId);
        if (!device) return;
        setProbing(true);
        let answer = null;
        try {
            answer = await call('ProbeTargetIPs', deviceId);
        } catch {
            answer = null;
        } finally {
            setProbing(false);
        }
        await new Promise((resolve) => {
            targetDone.current = resolve;
            setTarget({ deviceId, name: displayName(device), kind, path, list: addressListFromProbe(answer) });
        });
    }

    // A file flow may pick several files (each gets its own dialog), a folder flow one folder.
    async function sendFlow(deviceId, kind) {
        let answer;
        try {
            answer = await call(kind === 'file' ? 'SelectFiles' : 'SelectFolderDialog');
        } catch {
            return;
        }
        const paths = kind === 'file' ? (Array.isArray(answer) ? answer : []) : answer ? [answer] : [];
        for (const path of paths) await selectTarget(deviceId, kind, path);
    }

    // Flows run one after another, so a second send never takes over the
    // dialog of one that is still waiting for the user.
    const queueFlow = (kind) => (deviceId) => {
        flows.current = flows.current.then(() => sendFlow(deviceId, kind)).catch(() => {});
    };
    const startFileFlow = queueFlow('file');
    const startFolderFlow = queueFlow('folder');

    function finishTarget() {
        setTarget(null);
        const done = targetDone.current;
        targetDone.current = null;
        done?.();
    }

    async function sendToTarget() {
        const ips = selectedIps(target.list);
        if (ips.length === 0) {
            showAlert('请至少选择一个 IP');
            return;
        }
        const { deviceId, kind, path } = target;
        setTarget((t) => ({ ...t, hidden: true }));
        if (deviceId && kind && path) {
            const method = kind === 'file' ? 'SendFileWithIps' : 'SendFolderWithIps';
            try {
                await call(method, deviceId, path, ips);
            } catch {
                // Nothing is shown; a file flow goes on with its next file.
            }
        }
        finishTarget();
    }

    function decide(accepted) {
        const r = request;
        call('AcceptTransfer', r.transfer_id, saveDir, accepted).catch(() => {});
        setRequest(null);
        setSaveDir('');
    }

    async function browseSaveDir() {
        try {
            const dir = await call('SelectSaveDir');
            if (dir && requestRef.current) setSaveDir(dir);
        } catch {
            // The field keeps its text.
        }
    }

    async function download() {
        setDownloading(true);
        try {
            await call('DownloadAndInstall', offer.download_url);
            setUpdateVisible(false);
        } catch (e) {
            showAlert(`下载失败：${errorText(e)}`);
            // Unlike a successful download, a failed one leaves the program
            // running: the buttons must work again for another try.
            setDownloading(false);
        }
    }

    function openDrawer(kind) {
        drawerKeys.current += 1;
        const key = drawerKeys.current;
        setDrawers((ds) => [...ds.filter((d) => d.kind !== kind), { kind, key }]);
    }
    const closeDrawer = (kind) => setDrawers((ds) => ds.filter((d) => d.kind !== kind));

    function answerPrompt(prompt, answer) {
        setPrompts((q) => q.filter((p) => p !== prompt));
        answerDialog(prompt.id, answer).catch(() => {});
    }

    const closeMenu = useCallback(() => setMenu(null), []);
    const online = onlineDevices(devices).length;

    return html`<div class="app">
        ${probing && html`<div class="busy-bar" aria-hidden="true"></div>`}
        <${TitleBar} onScan=${() => openDrawer('scan')} onSettings=${() => openDrawer('settings')} />
        <main class="main">
            <${DeviceList}
                devices=${devices}
                selectedId=${selectedId}
                onSelect=${setSelectedId}
                onSendFile=${startFileFlow}
                onSendFolder=${startFolderFlow}
            />
            <${TransferList} transfers=${transfers} onMenu=${setMenu} />
        </main>
        <${StatusBar} online=${online} />
        ${menu && html`<${ContextMenu} menu=${menu} transfer=${transfers.get(menu.id)} onClose=${closeMenu} />`}
        ${drawers.map((d, i) =>
            d.kind === 'settings'
                ? html`<${SettingsDrawer} key=${d.key} z=${100 + i} onClose=${() => closeDrawer('settings')} />`
                : html`<${ScanDrawer} key=${d.key} z=${100 + i} onClose=${() => closeDrawer('scan')} />`,
        )}
        ${target && !target.hidden &&
        html`<${TargetDialog}
            target=${target}
            onList=${(list) => setTarget((t) => ({ ...t, list }))}
            onSend=${sendToTarget}
            onCancel=${finishTarget}
        />`}
        ${request &&
        html`<${RequestDialog} request=${request} saveDir=${saveDir} onBrowse=${browseSaveDir} onDecide=${decide} />`}
        ${updateVisible && offer &&
        html`<${UpdateDialog}
            version=${version}
            offer=${offer}
            downloading=${downloading}
            onClose=${() => setUpdateVisible(false)}
            onDownload=${download}
        />`}
        ${prompts.length > 0 &&
        html`<${PathPrompt} key=${prompts[0].id} prompt=${prompts[0]} onAnswer=${(a) => answerPrompt(prompts[0], a)} />`}
    </div>`;
}
