// Debian's Chromium, driven by playwright-core: headless, without the
// background networking that this machine's closed network refuses, each
// browser in a fresh temporary profile.
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';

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
export async function openPage(browser: Browser, url: string, setup?: (context: BrowserContext) => Promise<void>): Promise<OpenedPage> {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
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
