// Debian's Chromium, driven by playwright-core: headless, without the
// background networking that this machine's closed network refuses, each
// browser in a fresh temporary profile.
import { mkdirSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Locator, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, expect } from 'vitest';

export const CHROMIUM = process.env.VANTLE_CHROMIUM ?? '/usr/bin/chromium';

export function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

export interface OpenedPage {
  context: BrowserContext;
  page: Page;
  /** Content-security-policy violations the page reported, as "directive blockedURI". */
  violations(): Promise<string[]>;
  /** Uncaught errors and console errors. */
  errors: string[];
}

declare global {
  interface Window {
    __cspViolations?: string[];
  }
}

/** A new context and page, watching for policy violations from the first script on. */
export interface Viewport {
  width: number;
  height: number;
}

export async function openPage(
  browser: Browser,
  url: string,
  setup?: (context: BrowserContext) => Promise<void>,
  viewport: Viewport = { width: 1280, height: 800 },
): Promise<OpenedPage> {
  const context = await browser.newContext({ viewport });
  context.setDefaultTimeout(20_000);
  await context.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__cspViolations!.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  if (setup) await setup(context);
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  await page.goto(url);
  return {
    context,
    page,
    errors,
    violations: () => page.evaluate(() => window.__cspViolations ?? []),
  };
}

// Until the document of the frame `iframe` has loaded, with every image and
// style sheet it asked for.
export async function frameLoaded(iframe: Locator): Promise<void> {
  await iframe.evaluate((el: HTMLIFrameElement) =>
    el.contentDocument!.readyState === 'complete'
      ? undefined
      : new Promise<void>((done) => el.addEventListener('load', () => done(), { once: true })),
  );
}

export const ARTIFACTS = resolve(dirname(fileURLToPath(import.meta.url)), '../../test-results');

export interface Journeys {
  browser(): Browser;
  /** Opens a page (1280×800 unless told); the suite closes it after the journey and checks it stayed clean. */
  open(url: string, viewport?: Viewport): Promise<OpenedPage>;
  /** The page the current journey opened. */
  current(): OpenedPage;
  /** For a journey that checks refused loads and console output itself. */
  checkedItself(): void;
  /**
   * For a journey that may open the fixture's hostile mail on its way: the
   * page's policy refusing that body's inline handlers while the sanitiser
   * parses it is reported, and is the policy at work, not a fault.
   */
  mayOpenHostileMail(): void;
  shot(page: Page, name: string): Promise<Buffer>;
}

/**
 * One browser per file; every journey ends without a policy violation or a
 * page error, unless it said it checked those itself.
 */
export function journeys(): Journeys {
  let browser: Browser;
  let opened: OpenedPage | undefined;
  let selfChecked = false;
  let hostileTolerated = false;
  beforeAll(async () => {
    browser = await launchBrowser();
    mkdirSync(ARTIFACTS, { recursive: true });
  });
  afterAll(async () => {
    await browser?.close();
  });
  afterEach(async () => {
    if (!opened) return;
    const refusedHandler = (v: string) => hostileTolerated && v === 'script-src-attr inline';
    const found = selfChecked ? [] : (await opened.violations()).filter((v) => !refusedHandler(v));
    // The console names what the policies and the frame's sandbox refused.
    const refusal = (e: string) =>
      hostileTolerated &&
      /Content Security Policy|violates the following|^Blocked script execution in 'about:srcdoc' because the document's frame is sandboxed/.test(
        e,
      );
    const errors = selfChecked ? [] : opened.errors.filter((e) => !refusal(e));
    await opened.context.close();
    opened = undefined;
    selfChecked = false;
    hostileTolerated = false;
    expect(found).toEqual([]);
    expect(errors).toEqual([]);
  });
  return {
    browser: () => browser,
    async open(url, viewport) {
      opened = await openPage(browser, url, undefined, viewport);
      return opened;
    },
    current: () => opened!,
    checkedItself: () => {
      selfChecked = true;
    },
    mayOpenHostileMail: () => {
      hostileTolerated = true;
    },
    shot: (page, name) => page.screenshot({ path: resolve(ARTIFACTS, `${name}.png`) }),
  };
}
