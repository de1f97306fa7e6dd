// Lints the interface: JavaScript's recommended rules and React's hooks rules, which check the
// dependency lists of effects and that refs are only read or written outside rendering. Browser
// globals whose names read like ordinary variables (status, name, event, top, …) are refused, so
// a name missing from a component's props fails here instead of quietly reading window.status.
import js from '@eslint/js';
import confusingBrowserGlobals from 'confusing-browser-globals';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';

export default [
  { ignores: ['dist/**', 'node_modules/**'] },
  js.configs.recommended,
  reactHooks.configs.flat.recommended,
  {
    files: ['**/*.{js,jsx,mjs}'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'module',
      parserOptions: { ecmaFeatures: { jsx: true } },
      globals: { ...globals.browser },
    },
    rules: {
      'no-unused-vars': ['error', { varsIgnorePattern: '^[A-Z_]', argsIgnorePattern: '^_' }],
      'no-restricted-globals': ['error', ...confusingBrowserGlobals],
    },
  },
  {
    files: ['dev/**', 'test/**', '*.config.js', 'check-dist.mjs'],
    languageOptions: { globals: { ...globals.node } },
  },
];
