import { render } from 'preact';
import './styles.css';
import { AppShell } from './app/AppShell';

const root = document.getElementById('root');
if (!root) {
  throw new Error('#root missing from index.html');
}
render(<AppShell />, root);
