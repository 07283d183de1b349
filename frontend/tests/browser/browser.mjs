// What every browser test of the page shares: how Chromium is started and how
// the visible text of elements is read.
import { chromium } from 'playwright-core';

export const chromiumPath = () => process.env.VESTREL_CHROMIUM || '/usr/bin/chromium';

// Headless Chromium on a fresh profile folder, with nothing that reaches out to
// the network by itself. Reduced motion turns the page's slide and fade effects
// off, so positions are read where things come to rest, not mid-animation.
export function launchChromium(profile) {
    return chromium.launchPersistentContext(profile, {
        executablePath: chromiumPath(),
        headless: true,
        timeout: 60_000,
        viewport: { width: 1100, height: 700 },
        locale: 'zh-CN',
        reducedMotion: 'reduce',
        args: [
            '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
            '--disable-background-networking', '--disable-component-update', '--disable-sync',
        ],
    });
}

export const texts = (locator) => locator.evaluateAll((els) => els.map((e) => e.innerText.trim()));
export const text = (locator) => locator.evaluate((e) => e.innerText.trim());
