export const LOGO_URL = `${import.meta.env.BASE_URL}logo.png`;

export function Logo({ size }: { size: number }) {
  return <img src={LOGO_URL} alt="Kiv Logo" width={size} height={size} draggable={false} />;
}
