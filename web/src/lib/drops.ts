/**
 * Files dragged onto the window must never make the web view open them in
 * place of the page, so drags and drops are cancelled for the whole document.
 */
export function refuseFileDrops(doc: Document): void {
  const refuse = (e: DragEvent) => {
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'none';
  };
  doc.addEventListener('dragenter', refuse);
  doc.addEventListener('dragover', refuse);
  doc.addEventListener('drop', (e) => e.preventDefault());
}
