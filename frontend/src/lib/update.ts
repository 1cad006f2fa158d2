// The update check: which version the manifest announces and whether it is
// newer than this build.
import { fetchWithTimeout, invokeCommand, isInHost } from "./bridge";

export const APP_VERSION: string = __APP_VERSION__;
export const UPDATE_MANIFEST_URL: string = __UPDATE_MANIFEST_URL__;

export interface UpdateManifest {
  version?: unknown;
  url?: unknown;
  notes?: unknown;
  pub_date?: unknown;
}

// Compares dotted versions piece by piece as numbers; anything but digits in a
// piece is ignored, a missing or empty piece is 0.
export function compareVersions(a: string, b: string): 1 | 0 | -1 {
  const parse = (v: string) =>
    v.split(".").map((piece) => {
      const digits = piece.replace(/\D/g, "");
      return digits === "" ? 0 : Number.parseInt(digits, 10);
    });
  const pa = parse(a);
  const pb = parse(b);
  const length = Math.max(pa.length, pb.length, 3);
  for (let i = 0; i < length; i += 1) {
    const x = pa[i] ?? 0;
    const y = pb[i] ?? 0;
    if (x > y) return 1;
    if (x < y) return -1;
  }
  return 0;
}

export async function readUpdateManifest(): Promise<UpdateManifest> {
  if (isInHost()) return invokeCommand<UpdateManifest>("get_update_manifest");
  const response = await fetchWithTimeout(UPDATE_MANIFEST_URL, { cache: "no-store" }, 15_000);
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
  return (await response.json()) as UpdateManifest;
}

// Only https download addresses are opened; anything else from a manifest is
// treated as no address.
export function isSafeDownloadUrl(url: unknown): url is string {
  if (typeof url !== "string") return false;
  try {
    return new URL(url).protocol === "https:";
  } catch {
    return false;
  }
}
