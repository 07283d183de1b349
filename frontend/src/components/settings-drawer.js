// The settings drawer: edits a working copy of the settings record and saves it whole.
import { html } from 'htm/preact';
import { useState, useEffect } from 'preact/hooks';
import { call } from '../bridge.js';
import {
    asList, nicTicked, toggleNic, addBroadcast, removeBroadcast, numberFieldValue,
    closeBehaviorShown, CLOSE_OPTIONS,
} from '../lib/settings.js';
import { Drawer, NumberField, TextList, errorText, showAlert, useAlive } from './common.js';

function Check({ label, checked, disabled, onChange }) {
    return html`<label class="check-row">
        <input type="checkbox" checked=${checked} disabled=${disabled} onChange=${onChange} />
        <span>${label}</span>
    </label>`;
}

export function SettingsDrawer({ onClose, z }) {
    const alive = useAlive();
    const [settings, setSettings] = useState(null);
    const [nics, setNics] = useState([]);
    const [broadcast, setBroadcast] = useState('');
    const [saving, setSaving] = useState(false);
    // The auto-start box shows the state being applied until the call answers.
    const [autoStartPending, setAutoStartPending] = useState(null);

    useEffect(() => {
        call('GetSettings')
            .then((s) => alive.current && s && typeof s === 'object' && setSettings(s))
            .catch(() => {});
        call('GetNics')
            .then((n) => alive.current && setNics(Array.isArray(n) ? n : []))
            .catch(() => {});
    }, []);

    if (!settings) return null;
    const set = (key, value) => setSettings((s) => ({ ...s, [key]: value }));

    async function browse() {
        try {
            const dir = await call('SelectSaveDir');
            if (alive.current && dir) set('default_save_directory', dir);
        } catch {
            // A failed dialog leaves the folder as it was.
        }
    }

    async function changeAutoStart(enabled) {
        if (autoStartPending !== null) return;
        setAutoStartPending(enabled);
        try {
            await call('SetAutoStart', enabled);
            if (alive.current) set('auto_start', enabled);
        } catch (e) {
            console.error('设置自启动失败:', e);
            showAlert(`设置自启动失败：${errorText(e)}`);
        } finally {
            if (alive.current) setAutoStartPending(null);
        }
    }

    function addAddress() {
        set('extra_broadcast_addresses', addBroadcast(settings.extra_broadcast_addresses, broadcast));
        if (broadcast.trim() !== '') setBroadcast('');
    }

    async function save() {
        if (saving) return;
        setSaving(true);
        try {
            const stored = await call('GetSettings');
            await call('SaveSettings', settings);
            if ((stored?.device_name ?? '') !== (settings.device_name ?? '')) {
                await call('NotifyNameChange', settings.device_name ?? '');
            }
            if (alive.current) onClose();
        } catch {
            // The drawer stays open; nothing is shown.
        } finally {
            if (alive.current) setSaving(false);
        }
    }

    const footer = html`<button class="button" onClick=${onClose}>取消</button>
        <button class="button primary" disabled=${saving} onClick=${save}>${saving ? '保存中...' : '保存'}</button>`;
    const monitored = settings.monitored_nic_ids;
    const extra = asList(settings.extra_broadcast_addresses);

    return html`<${Drawer} className="settings-drawer" title="⚙ 设置" width=${340} z=${z} onClose=${onClose} footer=${footer}>
        <div class="field">
            <label class="field-label" for="set-name">设备名称</label>
            <input id="set-name" class="input" value=${settings.device_name ?? ''}
                onInput=${(e) => set('device_name', e.currentTarget.value)} />
        </div>
        <div class="field">
            <label class="field-label" for="set-dir">文件保存目录</label>
            <div class="input-row">
                <input id="set-dir" class="input" readonly value=${settings.default_save_directory ?? ''} />
                <button class="button" onClick=${browse}>浏览</button>
            </div>
        </div>
        <div class="field">
            <${Check} label="随系统自动启动" checked=${autoStartPending ?? settings.auto_start === true}
                disabled=${autoStartPending !== null}
                onChange=${(e) => changeAutoStart(e.currentTarget.checked)} />
        </div>

        <h3 class="section">传输设置</h3>
        <${Check} label="自动接受文件" checked=${settings.auto_accept === true}
            onChange=${(e) => set('auto_accept', e.currentTarget.checked)} />
        <${Check} label="启用多网卡传输" checked=${settings.multi_nic_transfer === true}
            onChange=${(e) => set('multi_nic_transfer', e.currentTarget.checked)} />
        <div class="field">
            <label class="field-label" for="set-parallel">并发连接数（1-16）</label>
            <${NumberField} id="set-parallel" min=${1} max=${16} value=${settings.parallel_connections}
                parse=${numberFieldValue} onValue=${(v) => set('parallel_connections', v)} />
        </div>

        <h3 class="section">网卡选择</h3>
        <div class="nic-list">
            ${nics.map(
                (nic, i) => html`<label key=${`${nic.id}|${nic.ip}|${i}`} class="check-row nic-row">
                    <input type="checkbox" checked=${nicTicked(monitored, nic.id)}
                        onChange=${() => set('monitored_nic_ids', toggleNic(monitored, nic.id))} />
                    <span class="nic-name">${nic.name} <span class="muted">(${nic.ip})</span></span>
                </label>`,
            )}
        </div>

        <h3 class="section">跨网段广播</h3>
        <${TextList}
            items=${extra}
            onRemove=${(addr) => set('extra_broadcast_addresses', removeBroadcast(extra, addr))}
            placeholder="如 192.168.10.255"
            text=${broadcast}
            onText=${setBroadcast}
            onAdd=${addAddress}
        />

        <h3 class="section">端口设置</h3>
        <div class="field-pair">
            <div class="field">
                <label class="field-label" for="set-dport">发现端口（UDP）</label>
                <${NumberField} id="set-dport" value=${settings.discovery_port} parse=${numberFieldValue}
                    onValue=${(v) => set('discovery_port', v)} />
            </div>
            <div class="field">
                <label class="field-label" for="set-tport">传输端口（TCP）</label>
                <${NumberField} id="set-tport" value=${settings.transfer_port} parse=${numberFieldValue}
                    onValue=${(v) => set('transfer_port', v)} />
            </div>
        </div>

        <h3 class="section">关闭行为</h3>
        <div class="field">
            <label class="field-label" for="set-close">点击关闭按钮时</label>
            <select id="set-close" class="input" value=${closeBehaviorShown(settings.close_behavior)}
                onChange=${(e) => set('close_behavior', e.currentTarget.value)}>
                ${CLOSE_OPTIONS.map((o) => html`<option key=${o.value} value=${o.value}>${o.label}</option>`)}
            </select>
        </div>
    <//>`;
}
