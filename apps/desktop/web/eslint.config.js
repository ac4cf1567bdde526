// The front end's lint: the recommended JavaScript and TypeScript rules
// (without type information, so a run takes seconds) and React's rules of
// hooks, including the effect dependency check. `npm run lint`; ctest runs
// it as web_lint.
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import { defineConfig, globalIgnores } from 'eslint/config';
import globals from 'globals';
import tseslint from 'typescript-eslint';

export default defineConfig([
  globalIgnores(['dist/', 'node_modules/']),
  js.configs.recommended,
  tseslint.configs.recommended,
  reactHooks.configs.flat.recommended,
  {
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: {
      // A missed dependency is a stale value at run time: an error, not a hint.
      'react-hooks/exhaustive-deps': 'error',
      // Three of the plugin's rules judge code by what the React Compiler
      // needs, and this build does not compile with it. What they report
      // here is deliberate: state reset in an effect when what it belongs to
      // changes (the rule would have it adjusted during render, which changes
      // when the reset is seen), the latest value kept in a ref during render
      // for a timer or an overlay's focus memory, and the virtualizer, which
      // the compiler could not memoise.
      'react-hooks/set-state-in-effect': 'off',
      'react-hooks/refs': 'off',
      'react-hooks/incompatible-library': 'off',
      // `_name` marks what is there for its place in a signature.
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_', caughtErrors: 'none' }],
    },
  },
]);
