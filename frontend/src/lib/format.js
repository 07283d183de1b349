// Texts and colours that the page derives from records: sizes, speeds,
// percentages, transfer statuses and device badges. No DOM here.

const KB = 1024;
const MB = KB * KB;
const GB = MB * KB;

// Floor division on BigInt (BigInt's own division truncates toward zero).
function floorDiv(a, b) {
    const q = a / b;
    return a % b !== 0n && a < 0n !== b < 0n ? q - 1n : q;
}

// numerator / denominator rounded to a whole number, an exact half going up.
// Integers are computed exactly, so a quotient that is exactly x.5 never
// lands on the wrong side through floating-point error.
export function roundHalfUp(numerator, denominator) {
    if (Number.isSafeInteger(numerator) && Number.isSafeInteger(denominator) && denominator !== 0) {
        const n = BigInt(numerator);
        const d = BigInt(denominator);
        return Number(floorDiv(2n * n + d, 2n * d));
    }
    return Math.floor(numerator / denominator + 0.5);
}

// n / divisor with a fixed number of decimals, rounded half up on the exact quotient.
export function fixedHalfUp(n, divisor, decimals) {
    const scale = 10 ** decimals;
    let scaled;
    if (Number.isSafeInteger(n) && Number.isSafeInteger(n * scale)) {
        scaled = floorDiv(2n * BigInt(n) * BigInt(scale) + BigInt(divisor), 2n * BigInt(divisor));
    } else {
        scaled = BigInt(Math.floor((n * scale) / divisor + 0.5));
    }
    const negative = scaled < 0n;
    const abs = negative ? -scaled : scaled;
    const whole = abs / BigInt(scale);
    const sign = negative ? '-' : '';
    if (decimals === 0) return `${sign}${whole}`;
    const frac = String(abs % BigInt(scale)).padStart(decimals, '0');
    return `${sign}${whole}.${frac}`;
}

function count(n) {
    const v = Number(n);
    return Number.isFinite(v) ? v : 0;
}

// Size of a byte count, also used for speeds. The unit is chosen before rounding.
export function sizeText(bytes) {
    const n = count(bytes);
    if (n < KB) return `${n} B`;
    if (n < MB) return `${fixedHalfUp(n, KB, 1)} KB`;
    if (n < GB) return `${fixedHalfUp(n, MB, 1)} MB`;
    return `${fixedHalfUp(n, GB, 2)} GB`;
}

// Size in the incoming request dialog, which has no byte unit.
export function requestSizeText(bytes) {
    const n = count(bytes);
    if (n < MB) return `${fixedHalfUp(n, KB, 1)} KB`;
    if (n < GB) return `${fixedHalfUp(n, MB, 1)} MB`;
    return `${fixedHalfUp(n, GB, 2)} GB`;
}

export function speedText(bps) {
    const n = count(bps);
    return n !== 0 ? `${sizeText(n)}/s` : '';
}

// Whole-number percentage, not clamped; 0 when the total is 0.
export function percent(part, total) {
    const t = count(total);
    if (t === 0) return 0;
    return roundHalfUp(count(part) * 100, t);
}

const STATUS = {
    preparing: ['准备中...', '#888'],
    waiting: ['等待确认', '#f59e0b'],
    accepted: ['已接受', '#60a5fa'],
    transfer: [null, '#4ade80'],
    done: ['完成 ✓', '#4ade80'],
    failed: [null, '#f87171'],
    canceled: ['已取消', '#888'],
    rejected: ['被拒绝', '#f87171'],
};

export function statusLabel(transfer) {
    const status = transfer?.status;
    if (status === 'transfer') return speedText(transfer.speed_bps);
    if (status === 'failed') return `失败: ${transfer.error_msg ?? ''}`;
    const known = Object.hasOwn(STATUS, status) ? STATUS[status] : null;
    return known ? known[0] : String(status ?? '');
}

export function statusColor(status) {
    return Object.hasOwn(STATUS, status) ? STATUS[status][1] : '#888';
}

export function progressColor(status) {
    if (status === 'done') return '#16a34a';
    if (status === 'failed' || status === 'rejected') return '#dc2626';
    return '#2563eb';
}

// Rows of a running transfer stand out from finished ones.
export function isActiveTransfer(status) {
    return status === 'transfer' || status === 'accepted';
}

const BADGES = {
    broadcast: { text: '广播', bg: '#dbeafe', fg: '#2563eb' },
    manual: { text: '手动', bg: '#ede9fe', fg: '#7c3aed' },
    scan: { text: '扫描', bg: '#fff7ed', fg: '#ea580c' },
};

export function sourceBadge(source) {
    return Object.hasOwn(BADGES, source) ? BADGES[source] : null;
}

export function displayName(device) {
    if (device?.name) return device.name;
    const ips = Array.isArray(device?.ips) ? device.ips : [];
    if (ips.length > 0 && ips[0]) return ips[0];
    return 'Unknown';
}

export function latencyText(ms) {
    const n = count(ms);
    return n > 0 ? `${n}ms` : '';
}
