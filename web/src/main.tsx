import { render } from 'preact';
import './styles/base.css';
import { AppShell } from './app/AppShell';
import { refuseFileDrops } from './lib/drops';

const root = document.getElementById('root');
if (!root) {
  throw new Error('#root missing from index.html');
}
refuseFileDrops(document);
render(<AppShell />, root);
