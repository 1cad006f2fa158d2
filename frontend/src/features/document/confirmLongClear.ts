// Clearing a long text asks first: a text of 800 trimmed characters or more
// opens the clear confirmation, a shorter one is cleared at once.
export const LONG_TEXT_LENGTH = 800;

// Opens the clear confirmation overlay with the action its confirm button runs.
export type AskClearConfirmation = (action: () => void) => void;

export function confirmLongClear(text: string, action: () => void, ask: AskClearConfirmation): void {
  if (text.trim().length < LONG_TEXT_LENGTH) action();
  else ask(action);
}
