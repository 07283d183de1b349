// Small pieces shared by the dialogs and drawers.
import { html } from 'htm/preact';
import { useRef, useEffect } from 'preact/hooks';

export function errorText(e) {
    return e instanceof Error ? e.message : String(e);
}

// Alerts go through the web view's own message box: in the desktop window it is
// a native dialog, and it blocks like the message it stands for.
export function showAlert(text) {
    globalThis.alert(text);
}

// False once the component is gone, so late answers of bound calls are dropped.
export function useAlive() {
    const alive = useRef(true);
    useEffect(() => () => {
        alive.current = false;
    }, []);
    return alive;
}

// A click on the dimmed backdrop itself; a press that began inside the dialog
// and was released outside it is not one.
function backdropClick(onClick) {
    let pressed = false;
    return {
        onMouseDown: (e) => {
            pressed = e.target === e.currentTarget;
        },
        onClick: (e) => {
            if (pressed && e.target === e.currentTarget && onClick) onClick();
            pressed = false;
        },
    };
}

export function Modal({ onBackdrop, className = '', z, dim = 'rgba(0,0,0,0.45)', label, children }) {
    return html`<div class="backdrop" style=${{ background: dim, zIndex: z }} ...${backdropClick(onBackdrop)}>
        <div class=${`modal ${className}`} role="dialog" aria-modal="true" aria-label=${label}>${children}</div>
    </div>`;
}

export function Drawer({ onClose, width, z, title, children, footer, className = '' }) {
    return html`<div class="backdrop drawer-backdrop" style=${{ zIndex: z }} ...${backdropClick(onClose)}>
        <aside class=${`drawer ${className}`} style=${{ width: `${width}px` }} role="dialog" aria-label=${title}>
            <header class="drawer-head">
                <h2>${title}</h2>
                <button class="icon-button" title="关闭" onClick=${onClose}>✕</button>
            </header>
            <div class="drawer-body">${children}</div>
            ${footer && html`<footer class="drawer-foot">${footer}</footer>`}
        </aside>
    </div>`;
}

export function ProgressBar({ value, color, className = '' }) {
    const width = Math.max(0, Math.min(100, Number(value) || 0));
    return html`<div class=${`bar ${className}`}>
        <div class="bar-fill" style=${{ width: `${width}%`, background: color }}></div>
    </div>`;
}

// A number field that keeps the text being typed (an emptied field reads 0
// for the record but stays empty on screen until the user types again).
export function NumberField({ value, onValue, min, max, parse, id }) {
    const text = useRef(String(value ?? ''));
    if (parse(text.current) !== value) text.current = String(value ?? '');
    return html`<input
        id=${id}
        class="input"
        type="number"
        min=${min}
        max=${max}
        value=${text.current}
        onInput=${(e) => {
            text.current = e.currentTarget.value;
            onValue(parse(text.current));
        }}
    />`;
}

// A list of texts, each removable with "✕", and a field with "添加" below it
// (Enter in the field adds too).
export function TextList({ items, onRemove, placeholder, text, onText, onAdd }) {
    return html`<div class="chip-list">
            ${items.map(
                (item, i) => html`<div key=${`${item}|${i}`} class="list-row">
                    <span class="mono">${item}</span>
                    <button class="icon-button small" title="移除" onClick=${() => onRemove(item)}>✕</button>
                </div>`,
            )}
        </div>
        <div class="input-row">
            <input class="input" placeholder=${placeholder} value=${text}
                onInput=${(e) => onText(e.currentTarget.value)}
                onKeyDown=${(e) => e.key === 'Enter' && onAdd()} />
            <button class="button" onClick=${onAdd}>添加</button>
        </div>`;
}
