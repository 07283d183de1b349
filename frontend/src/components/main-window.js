// The main window's own parts: title bar, device list, transfer list, status
// bar and the transfer context menu.
import { html } from 'htm/preact';
import { useState, useRef, useEffect, useLayoutEffect } from 'preact/hooks';
import { call } from '../bridge.js';
import { parseAddress } from '../lib/address.js';
import { onlineDevices, offlineDevices, canSendToSelected } from '../lib/devices.js';
import { newestFirst, canOpenFile, contextMenuItems } from '../lib/transfers.js';
import {
    sizeText, percent, statusLabel, statusColor, progressColor, isActiveTransfer, sourceBadge,
    displayName, latencyText,
} from '../lib/format.js';
import { ProgressBar } from './common.js';

export function TitleBar({ onScan, onSettings }) {
    return html`<header class="titlebar">
        <div class="brand"><span class="brand-icon">📡</span><span class="brand-name">Vestrel</span></div>
        <div class="titlebar-actions">
            <button class="button ghost" onClick=${onScan}>🔍 IP扫描</button>
            <button class="button ghost" onClick=${onSettings}>⚙ 设置</button>
        </div>
    </header>`;
}

function PanelHead({ title, count }) {
    return html`<div class="panel-head">
        <span class="panel-title">${title}</span>
        <span class="count">${count}</span>
    </div>`;
}

function DeviceRow({ device, selected, onSelect, onSendFile, onSendFolder }) {
    const online = device.online === true;
    const badge = sourceBadge(device.source);
    const ips = Array.isArray(device.ips) ? device.ips : [];
    const latency = latencyText(device.latency_ms);
    const classes = ['device', online ? 'online' : 'offline', online && selected ? 'selected' : ''];
    const act = (fn) => (e) => {
        e.stopPropagation();
        fn(device.device_id);
    };
    return html`<div
        class=${classes.join(' ')}
        data-device-id=${device.device_id}
        onClick=${online ? () => onSelect(device.device_id) : undefined}
    >
        <span class="dot" style=${{ background: online ? '#22c55e' : '#ccc' }}></span>
        <div class="device-main">
            <div class="device-title">
                <span class="device-name">${displayName(device)}</span>
                ${badge && html`<span class="badge" style=${{ background: badge.bg, color: badge.fg }}>${badge.text}</span>`}
            </div>
            <div class="device-sub">
                <span class="device-ips">${ips.join(', ')}</span>
                ${latency && html`<span class="latency">${latency}</span>`}
            </div>
            ${online &&
            html`<div class="device-actions">
                <button class="button small" onClick=${act(onSendFile)}>📄 发送文件</button>
                <button class="button small" onClick=${act(onSendFolder)}>📁 文件夹</button>
            </div>`}
        </div>
    </div>`;
}

function AddressField({ onDone }) {
    const [text, setText] = useState('');
    const busy = useRef(false);
    const input = useRef(null);
    useEffect(() => input.current?.focus(), []);
    const close = () => {
        setText('');
        onDone();
    };
    async function submit() {
        const parsed = parseAddress(text);
        if (!parsed || busy.current) return;
        busy.current = true;
        try {
            await call('AddManualDevice', parsed.address, parsed.port);
            close();
        } catch {
            // The field stays open with its text.
        } finally {
            busy.current = false;
        }
    }
    return html`<div class="add-field">
        <input
            ref=${input}
            class="input"
            placeholder="IP 或 IP:端口"
            value=${text}
            onInput=${(e) => setText(e.currentTarget.value)}
            onKeyDown=${(e) => {
                if (e.key === 'Enter') submit();
                else if (e.key === 'Escape') close();
            }}
        />
        <button class="button primary" onClick=${submit}>确认</button>
        <button class="button icon-only" title="取消" onClick=${close}>✕</button>
    </div>`;
}

export function DeviceList({ devices, selectedId, onSelect, onSendFile, onSendFolder }) {
    const [adding, setAdding] = useState(false);
    const online = onlineDevices(devices);
    const offline = offlineDevices(devices);
    const row = (d, i) => html`<${DeviceRow}
        key=${d.device_id ?? `#${i}`}
        device=${d}
        selected=${d.device_id === selectedId}
        onSelect=${onSelect}
        onSendFile=${onSendFile}
        onSendFolder=${onSendFolder}
    />`;
    return html`<section class="sidebar">
        <${PanelHead} title="在线设备" count=${online.length} />
        <div class="panel-body device-list">
            ${online.length === 0
                ? html`<div class="empty small-empty">
                      <div class="empty-title">暂无在线设备</div>
                      <div class="empty-sub">等待广播发现或扫描...</div>
                  </div>`
                : online.map(row)}
            ${offline.length > 0 &&
            html`<div class="section-title">离线</div>
                ${offline.map(row)}`}
        </div>
        <div class="panel-foot">
            ${adding
                ? html`<${AddressField} onDone=${() => setAdding(false)} />`
                : html`<button class="button" onClick=${() => setAdding(true)}>+ 手动添加</button>
                      <button
                          class="button primary grow"
                          disabled=${!canSendToSelected(devices, selectedId)}
                          onClick=${() => onSendFile(selectedId)}
                      >
                          📄 发送文件
                      </button>`}
        </div>
    </section>`;
}

function TransferRow({ transfer, onMenu }) {
    const pct = percent(transfer.transferred, transfer.total_size);
    const active = isActiveTransfer(transfer.status);
    return html`<div
        class=${`transfer${active ? ' active' : ''}`}
        data-transfer-id=${transfer.transfer_id}
        onContextMenu=${(e) => {
            e.preventDefault();
            onMenu({ x: e.clientX, y: e.clientY, id: transfer.transfer_id });
        }}
        onDblClick=${() => {
            if (canOpenFile(transfer)) call('OpenFile', transfer.file_path).catch(() => {});
        }}
    >
        <div class="transfer-line">
            <span class="transfer-icon">${transfer.direction === 'send' ? '📤' : '📥'}</span>
            <span class="transfer-name" title=${transfer.file_name}>${transfer.file_name}</span>
            <span class="transfer-size">${sizeText(transfer.total_size)}</span>
        </div>
        <div class="transfer-line">
            <${ProgressBar} value=${pct} color=${progressColor(transfer.status)} />
            <span class="transfer-pct">${pct}%</span>
        </div>
        <div class="transfer-line transfer-meta">
            <span class="transfer-peer">${transfer.peer_name}</span>
            <span class="transfer-status" style=${{ color: statusColor(transfer.status) }}>${statusLabel(transfer)}</span>
        </div>
    </div>`;
}

export function TransferList({ transfers, onMenu }) {
    const rows = newestFirst(transfers);
    return html`<section class="transfers">
        <${PanelHead} title="传输记录" count=${rows.length} />
        <div class="panel-body transfer-list">
            ${rows.length === 0
                ? html`<div class="empty">
                      <div class="empty-title big">📭 暂无传输记录</div>
                      <div class="empty-sub">选择设备后点击"发送文件"开始传输</div>
                  </div>`
                : rows.map((t, i) => html`<${TransferRow} key=${t.transfer_id ?? `#${i}`} transfer=${t} onMenu=${onMenu} />`)}
        </div>
    </section>`;
}

export function StatusBar({ online }) {
    return html`<footer class="statusbar">
        <span class="dot" style=${{ background: online > 0 ? '#22c55e' : '#ccc' }}></span>
        <span>服务运行中</span>
        <span class="separator">|</span>
        <span>${online} 台在线</span>
    </footer>`;
}

// Opened at the pointer; closes on any mouse press outside it.
export function ContextMenu({ menu, transfer, onClose }) {
    const box = useRef(null);
    const [pos, setPos] = useState({ left: menu.x, top: menu.y });
    useLayoutEffect(() => {
        // Keep the whole menu inside the window near the window's edges.
        const r = box.current.getBoundingClientRect();
        const left = Math.max(4, Math.min(menu.x, window.innerWidth - r.width - 4));
        const top = Math.max(4, Math.min(menu.y, window.innerHeight - r.height - 4));
        setPos({ left, top });
    }, [menu.x, menu.y]);
    useEffect(() => {
        const down = (e) => {
            if (!box.current?.contains(e.target)) onClose();
        };
        document.addEventListener('mousedown', down, true);
        return () => document.removeEventListener('mousedown', down, true);
    }, [onClose]);
    const items = contextMenuItems(transfer);
    return html`<div class="context-menu" ref=${box} style=${{ left: `${pos.left}px`, top: `${pos.top}px` }} role="menu">
        ${items.map((item, i) =>
            item === null
                ? html`<div key=${i} class="menu-separator" role="separator"></div>`
                : html`<div
                      key=${i}
                      role="menuitem"
                      class=${`menu-item${item.enabled ? '' : ' disabled'}`}
                      aria-disabled=${item.enabled ? 'false' : 'true'}
                      onClick=${() => {
                          if (item.enabled) call(item.method, transfer.file_path).catch(() => {});
                          onClose();
                      }}
                  >
                      ${item.label}
                  </div>`,
        )}
    </div>`;
}
