import type { SliceCreator } from "../../store";

// What the content card holds: the chosen mode, the typed text and the
// imported document. The document panel owns these fields.
export type ContentMode = "direct" | "document";

export interface DocumentSlice {
  contentMode: ContentMode;
  directText: string;
  documentText: string;
  importedFileName: string | null;
  setContentMode(mode: ContentMode): void;
  setDirectText(text: string): void;
  setDocumentText(text: string): void;
  setImportedFileName(name: string | null): void;
}

export const createDocumentSlice: SliceCreator<DocumentSlice> = (set) => ({
  contentMode: "direct",
  directText: "",
  documentText: "",
  importedFileName: null,
  setContentMode: (contentMode) => set({ contentMode }),
  setDirectText: (directText) => set({ directText }),
  setDocumentText: (documentText) => set({ documentText }),
  setImportedFileName: (importedFileName) => set({ importedFileName }),
});
