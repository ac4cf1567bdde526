/** The application's version, fixed when the page is built (vite.config.ts). */
declare const __VANTLE_VERSION__: string;
