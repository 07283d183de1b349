import { render } from 'preact';
import { html } from 'htm/preact';
import { App } from './components/app.js';
import './styles/app.css';

render(html`<${App} />`, document.getElementById('app'));
