import type { JSX } from 'preact';

// Line icons on a 20 × 20 grid, drawn in the current text colour.

export type IconName = 'home' | 'studio' | 'upload' | 'camera' | 'backup' | 'raws' | 'video' | 'look' | 'settings';

const drawings: Record<IconName, JSX.Element> = {
  home: (
    <>
      <path d="M3 9.2 10 3.5l7 5.7" />
      <path d="M5 8v8.5h10V8" />
      <path d="M8.3 16.5v-4.6h3.4v4.6" />
    </>
  ),
  studio: (
    <>
      <rect x="2.5" y="3.5" width="15" height="13" rx="2" />
      <path d="M2.5 7.2h15" />
      <path d="M5 5.4h.01M7 5.4h.01" />
    </>
  ),
  upload: (
    <>
      <path d="M10 12.5V3.5" />
      <path d="M6.5 7 10 3.5 13.5 7" />
      <path d="M3.5 12v3a1.5 1.5 0 0 0 1.5 1.5h10a1.5 1.5 0 0 0 1.5-1.5v-3" />
    </>
  ),
  camera: (
    <>
      <path d="M2.5 7a1.5 1.5 0 0 1 1.5-1.5h2.2L7.6 3.5h4.8l1.4 2H16A1.5 1.5 0 0 1 17.5 7v8a1.5 1.5 0 0 1-1.5 1.5H4A1.5 1.5 0 0 1 2.5 15z" />
      <circle cx="10" cy="10.8" r="3.1" />
    </>
  ),
  backup: (
    <>
      <path d="M7.5 2.5h7.2l2.3 2.3v8.7" />
      <path d="M3 6.8a1 1 0 0 1 1-1h6.6L13 8.2v8.3a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1z" />
      <path d="m5.6 12.2 1.8 1.8 3.2-3.4" />
    </>
  ),
  raws: (
    <>
      <path d="M5 2.5h6.5l3.5 3.5v10.5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1v-13a1 1 0 0 1 1-1z" />
      <path d="M11.5 2.5V6H15" />
      <path d="M6.8 10.5h6.4M6.8 13.5h4.4" />
    </>
  ),
  video: (
    <>
      <rect x="3" y="2.5" width="14" height="15" rx="1.5" />
      <path d="M6.5 2.5v15M13.5 2.5v15" />
      <path d="M3 6.2h3.5M3 10h3.5M3 13.8h3.5M13.5 6.2H17M13.5 10H17M13.5 13.8H17" />
    </>
  ),
  look: (
    <>
      <circle cx="10" cy="10" r="7" />
      <path d="M10 3v14" />
      <path d="M10 6.2 15.6 5.8M10 10h7M10 13.8l5.6.4" />
    </>
  ),
  settings: (
    <>
      <path d="M3 6.5h2.6M9.4 6.5H17M3 13.5h7.6M14.4 13.5H17" />
      <circle cx="7.5" cy="6.5" r="1.9" />
      <circle cx="12.5" cy="13.5" r="1.9" />
    </>
  ),
};

export function Icon({ name }: { name: IconName }) {
  return (
    <svg
      class="icon"
      viewBox="0 0 20 20"
      width="20"
      height="20"
      fill="none"
      stroke="currentColor"
      stroke-width="1.6"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {drawings[name]}
    </svg>
  );
}
