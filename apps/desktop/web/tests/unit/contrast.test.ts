// @vitest-environment node
// Text stays readable in both themes: every text colour of the style sheet
// against every background it is drawn on, translucent layers (the list
// cursor, the selection tint, hover) composited over their base, checked
// against the 4.5:1 contrast ratio for body text.
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { WINDOW_BACKGROUND } from '../../src/app/theme';

const sheet = readFileSync(resolve(dirname(fileURLToPath(import.meta.url)), '../../src/styles/index.css'), 'utf8');

/** The custom properties of the first rule whose selector list starts with `selector`. */
function tokens(selector: string): Record<string, string> {
  const at = sheet.indexOf(`${selector} {`) >= 0 ? sheet.indexOf(`${selector} {`) : sheet.indexOf(`${selector},`);
  if (at < 0) throw new Error(`no rule for ${selector}`);
  const body = sheet.slice(sheet.indexOf('{', at) + 1, sheet.indexOf('}', at));
  return Object.fromEntries([...body.matchAll(/(--[\w-]+):\s*([^;]+);/g)].map((m) => [m[1]!, m[2]!.trim()]));
}

type Rgba = [number, number, number, number];

function parseHex(text: string): Rgba {
  const hex = text.replace('#', '');
  const full = hex.length <= 4 ? [...hex].map((c) => c + c).join('') : hex;
  const channel = (i: number) => parseInt(full.slice(i, i + 2), 16);
  return [channel(0), channel(2), channel(4), full.length === 8 ? channel(6) / 255 : 1];
}

/** `top` painted over the opaque `base`. */
function over(top: Rgba, base: Rgba): Rgba {
  const a = top[3];
  return [0, 1, 2].map((i) => top[i]! * a + base[i]! * (1 - a)).concat(1) as Rgba;
}

function luminance([r, g, b]: Rgba): number {
  const lin = (c: number) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

function contrast(a: Rgba, b: Rgba): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi! + 0.05) / (lo! + 0.05);
}

const THEMES = {
  dark: tokens(":root,\n:root[data-theme='dark']"),
  light: tokens(":root[data-theme='light']"),
};

/** A background: an opaque token, or a translucent one over an opaque base. */
type Ground = string | [layer: string, base: string];

// Where text is drawn: the panes, cards, menus and chips, the list cursor and
// selection, the active sidebar row.
const EVERY_GROUND: Ground[] = [
  '--bg-sidebar',
  '--bg-app',
  '--bg-surface',
  '--bg-raised',
  '--bg-inset',
  ['--bg-active', '--bg-app'],
  ['--bg-hover', '--bg-app'],
  ['--accent-subtle', '--bg-app'],
  ['--bg-active', '--bg-sidebar'],
];

const CASES: Array<{ text: string; grounds: Ground[] }> = [
  { text: '--text-primary', grounds: EVERY_GROUND },
  { text: '--text-secondary', grounds: EVERY_GROUND },
  // The active sidebar row draws its label and count in the stronger colours, never muted.
  { text: '--text-muted', grounds: EVERY_GROUND.filter((g) => !(Array.isArray(g) && g[1] === '--bg-sidebar')) },
  // Links, link buttons and toast actions; danger messages, buttons and form errors.
  { text: '--accent', grounds: ['--bg-app', '--bg-surface', '--bg-raised', ['--bg-active', '--bg-app']] },
  // The status bar's outbox chip.
  { text: '--accent', grounds: [['--accent-subtle', '--bg-sidebar']] },
  { text: '--danger', grounds: ['--bg-app', '--bg-surface', '--bg-raised'] },
  // A failed sign-in: its sentence and the core's text on the alert's tint, on the card or in a dialog.
  {
    text: '--text-primary',
    grounds: [
      ['--danger-subtle', '--bg-surface'],
      ['--danger-subtle', '--bg-raised'],
    ],
  },
  {
    text: '--text-secondary',
    grounds: [
      ['--danger-subtle', '--bg-surface'],
      ['--danger-subtle', '--bg-raised'],
    ],
  },
  // The label of a solid button, at rest and under the pointer.
  { text: '--on-accent', grounds: ['--accent-solid', '--accent-solid-hover'] },
];

function colour(theme: Record<string, string>, name: string): Rgba {
  const value = theme[name];
  if (!value) throw new Error(`the theme has no ${name}`);
  return parseHex(value);
}

describe('theme contrast', () => {
  for (const [themeName, theme] of Object.entries(THEMES)) {
    for (const { text, grounds } of CASES) {
      it(`${themeName}: ${text} reads at 4.5:1 or more on every background it is drawn on`, () => {
        const ratios = grounds.map((g) => {
          const ground = Array.isArray(g) ? over(colour(theme, g[0]), colour(theme, g[1])) : colour(theme, g);
          return [Array.isArray(g) ? g.join(' over ') : g, Math.round(contrast(colour(theme, text), ground) * 100) / 100] as const;
        });
        expect(ratios.filter(([, ratio]) => ratio < 4.5)).toEqual([]);
      });
    }
  }

  it('composites and measures as the standard defines', () => {
    expect(contrast(parseHex('#000'), parseHex('#fff'))).toBeCloseTo(21, 5);
    expect(contrast(parseHex('#777'), parseHex('#fff'))).toBeCloseTo(4.48, 2);
    expect(over(parseHex('#ffffff80'), parseHex('#000000')).slice(0, 3).map(Math.round)).toEqual([128, 128, 128]);
  });
});

describe('the window before the page draws', () => {
  it('is painted in each theme’s own background', () => {
    expect(WINDOW_BACKGROUND.dark).toBe(tokens(":root[data-theme='dark']")['--bg-app']);
    expect(WINDOW_BACKGROUND.light).toBe(tokens(":root[data-theme='light']")['--bg-app']);
  });
});
