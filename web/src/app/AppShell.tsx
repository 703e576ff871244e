import { useState } from 'preact/hooks';
import logoUrl from '../assets/tarvix-logo.svg';
import logoLightUrl from '../assets/tarvix-logo-light.svg';

function Wordmark() {
  return (
    <div class="wordmark">
      <img class="logo-for-light" src={logoUrl} alt="Tarvix" />
      <img class="logo-for-dark" src={logoLightUrl} alt="" />
    </div>
  );
}

export function AppShell() {
  // The first snapshot arrives through the native bridge; until then the rail
  // stays empty and the column says "Starting…".
  const [snapshot] = useState<object | null>(null);
  return (
    <div class="app">
      <nav class="rail" aria-label="Tarvix Studio">
        {snapshot && <Wordmark />}
      </nav>
      <main class="content">
        <div class="column">
          <p class="muted">Starting…</p>
        </div>
      </main>
    </div>
  );
}
