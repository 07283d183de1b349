// The target address dialog, the incoming request dialog, the update dialog
// and the path prompt that stands in for the system's file dialogs in a browser.
import { html } from 'htm/preact';
import { useState, useRef, useEffect } from 'preact/hooks';
import { requestSizeText } from '../lib/format.js';
import { reachableCount, setAllSelected, toggleEntry, selectedIps } from '../lib/targets.js';
import { Modal } from './common.js';

export function TargetDialog({ target, onList, onSend, onCancel }) {
    const list = target.list;
    const chosen = selectedIps(list).length;
    return html`<${Modal} className="target-dialog" onBackdrop=${onCancel} z=${200} label="选择目标 IP">
        <header class="modal-head">
            <h2>选择目标 IP - ${target.name}</h2>
            <button class="icon-button" title="关闭" onClick=${onCancel}>✕</button>
        </header>
        <div class="modal-body">
            <div class="hint-box">
                已探测到 <b class="reachable-count">${reachableCount(list)}</b> 个可达 IP（共 ${list.length} 个）<br />默认全选，取消勾选可排除特定链路
            </div>
            <div class="ip-list">
                ${list.map(
                    (entry, i) => html`<label
                        key=${i}
                        class=${`ip-row${entry.selected ? ' selected' : ''}${entry.reachable ? '' : ' unreachable'}`}
                    >
                        <input
                            type="checkbox"
                            checked=${entry.selected}
                            disabled=${!entry.reachable}
                            onChange=${() => onList(toggleEntry(list, i))}
                        />
                        <span class="mono ip-text">${entry.ip}</span>
                        ${entry.reachable
                            ? html`<span class="tag tag-ok">可达</span>`
                            : html`<span class="tag tag-bad">不可达</span>`}
                    </label>`,
                )}
            </div>
        </div>
        <footer class="modal-foot">
            <div class="foot-left">
                <button class="button" onClick=${() => onList(setAllSelected(list, true))}>全选</button>
                <button class="button" onClick=${() => onList(setAllSelected(list, false))}>全不选</button>
            </div>
            <div class="foot-right">
                <button class="button" onClick=${onCancel}>取消</button>
                <button class="button primary" onClick=${onSend}>发送 (${chosen})</button>
            </div>
        </footer>
    <//>`;
}

export function RequestDialog({ request, saveDir, onBrowse, onDecide }) {
    const count = Number(request.file_count) || 0;
    return html`<${Modal} className="request-dialog" z=${220} label="收到文件传输请求">
        <header class="modal-head">
            <h2>📥 收到文件传输请求</h2>
        </header>
        <div class="modal-body">
            <dl class="facts">
                <dt>来自</dt>
                <dd class="request-sender">${request.sender_name}</dd>
                <dt>${request.is_folder === true ? '文件夹' : '文件名'}</dt>
                <dd class="request-name" title=${request.file_name}>${request.file_name}</dd>
                <dt>大小</dt>
                <dd class="request-size">
                    ${requestSizeText(request.file_size)}${request.is_folder === true && count > 0 ? ` · ${count} 个文件` : ''}
                </dd>
            </dl>
            <label class="field-label" for="request-save-dir">保存到（留空使用默认目录）</label>
            <div class="input-row">
                <input id="request-save-dir" class="input" readonly placeholder="默认下载目录" value=${saveDir} />
                <button class="button" onClick=${onBrowse}>浏览</button>
            </div>
        </div>
        <footer class="modal-foot end">
            <button class="button danger" onClick=${() => onDecide(false)}>✗ 拒绝</button>
            <button class="button primary" onClick=${() => onDecide(true)}>✓ 接受</button>
        </footer>
    <//>`;
}

export function UpdateDialog({ version, offer, downloading, onClose, onDownload }) {
    const forced = offer.force_update === true;
    return html`<${Modal} className="update-dialog" onBackdrop=${onClose} z=${210} dim="rgba(0,0,0,0.5)" label="发现新版本">
        <header class="modal-head">
            <h2>发现新版本</h2>
            <button class="icon-button" title="关闭" onClick=${onClose}>✕</button>
        </header>
        <div class="modal-body">
            <div class="version-box">
                <div><span class="muted">当前版本：</span><span class="current-version">${version}</span></div>
                <div><span class="muted">最新版本：</span><b class="latest-version">${offer.version}</b></div>
            </div>
            ${offer.release_note &&
            html`<div class="release-note">
                <div class="field-label">更新说明：</div>
                <div class="note-text">${offer.release_note}</div>
            </div>`}
            ${forced && html`<div class="force-notice">⚠️ 此更新为强制更新，请务必升级以获得最佳体验</div>`}
        </div>
        <footer class="modal-foot end">
            ${!forced && html`<button class="button" disabled=${downloading} onClick=${onClose}>暂不升级</button>`}
            <button class="button primary" disabled=${downloading} onClick=${onDownload}>
                ${downloading ? '下载中...' : '立即下载'}
            </button>
        </footer>
    <//>`;
}

// Asked for by the program when it runs without a window of its own.
export function PathPrompt({ prompt, onAnswer }) {
    const many = prompt.kind === 'files';
    const [text, setText] = useState('');
    const input = useRef(null);
    useEffect(() => input.current?.focus(), []);
    const cancel = () => onAnswer(many ? { paths: [] } : { path: '' });
    const confirm = () => {
        if (many) {
            const paths = text.split(/\r?\n/).map((p) => p.trim()).filter((p) => p !== '');
            onAnswer({ paths });
        } else {
            onAnswer({ path: text.trim() });
        }
    };
    const keys = (e) => {
        if (e.key === 'Escape') cancel();
        else if (e.key === 'Enter' && (!many || e.ctrlKey)) {
            e.preventDefault();
            confirm();
        }
    };
    return html`<${Modal} className="path-prompt" z=${300} label=${prompt.title}>
        <header class="modal-head">
            <h2>${prompt.title || (many ? '选择文件' : '选择文件夹')}</h2>
            <button class="icon-button" title="取消" onClick=${cancel}>✕</button>
        </header>
        <div class="modal-body">
            <div class="field-label">
                ${many ? '输入文件的完整路径，每行一个（Ctrl+Enter 确定）' : '输入文件夹的完整路径'}
            </div>
            ${many
                ? html`<textarea
                      ref=${input}
                      class="input mono path-input"
                      rows="5"
                      placeholder="/home/user/文档/报告.pdf"
                      value=${text}
                      onInput=${(e) => setText(e.currentTarget.value)}
                      onKeyDown=${keys}
                  ></textarea>`
                : html`<input
                      ref=${input}
                      class="input mono path-input"
                      placeholder="/home/user/下载"
                      value=${text}
                      onInput=${(e) => setText(e.currentTarget.value)}
                      onKeyDown=${keys}
                  />`}
        </div>
        <footer class="modal-foot end">
            <button class="button" onClick=${cancel}>取消</button>
            <button class="button primary" onClick=${confirm}>确定</button>
        </footer>
    <//>`;
}
