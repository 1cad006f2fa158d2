"""The content card in the real Kiv window: a PDF imported through the
document panel's file input is read by pdf.js inside the window (its worker
served from the kiv:// origin under the window's security policy), cleaned,
and counted; a PDF whose accents pdfTeX set as glyphs of their own reads
as words, and one whose font maps its ligatures to no text reads them whole
(both read the page's fonts and glyphs from pdf.js's operator list);
screenshots of the card in both languages."""
import base64
from pathlib import Path

import pytest
from conftest import click, installed_home, main_window, page_text, shoot, wait_for

FIXTURES = Path(__file__).resolve().parents[2] / "frontend" / "tests" / "fixtures"
ACCENTS = ("Préface.\nLe projet a démarré en 2004 à bas coût;\nil fut conçu pour être naïf, sûr et même drôle.\n"
           "À l'École, Ève lit Čapek, Ångström et señor Muñoz.\nPOUR ÔTER L'HÔTEL OÙ ÇA SE PASSE, GARÇON. Ça va.")
LIGATURES = "Le fichier, l'effet, définir, fleur, efficace, raffle.\nSans ligature: fichier."
BOOK = ("Le matin se levait sur la ville endormie, et les rues étaient encore vides. Un homme marchait d'un pas "
        "magnifique vers la gare.\n\nLe train partit à l'heure. Personne ne remarqua son départ.\n\nFin.")


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    with installed_home(tmp_path_factory.mktemp("kiv-document"), "fr") as home:
        yield home


def import_pdf(kiv, name):
    kiv.run("const [name, b64] = arguments;"
            "const bytes = Uint8Array.from(atob(b64), c => c.charCodeAt(0));"
            "const transfer = new DataTransfer();"
            "transfer.items.add(new File([bytes], name, {type: 'application/pdf'}));"
            "const input = document.querySelector('.document-panel input[type=file]');"
            "input.files = transfer.files;"
            "input.dispatchEvent(new Event('change', {bubbles: true}));",
            name, base64.b64encode((FIXTURES / name).read_bytes()).decode())


def test_a_pdf_imported_in_the_window_is_read_cleaned_and_counted(home):
    with main_window(home) as kiv:
        click(kiv, "FR")
        shoot(kiv, "content-card-direct-fr")
        click(kiv, "Livre / document")
        import_pdf(kiv, "book.pdf")
        wait_for(kiv, "document.querySelector('.document-status-pill')?.classList.contains('ready')", 30,
                 "the extracted document")
        assert page_text(kiv, ".document-status-line") == \
            "Document extrait et nettoyé. Vous pouvez lancer la lecture continue."
        assert kiv.run("return document.querySelector('textarea.document-textarea').value") == BOOK
        # pdf.js ran in its own worker: the main thread never loaded the worker's code.
        assert kiv.run("return typeof window.pdfjsWorker") == "undefined"
        assert kiv.run("return [...document.querySelectorAll('.document-stat dd')].map(d => d.textContent)") == \
            ["34", "1", "~1 min", "194"]
        # The whole card fits the window's width: nothing is cut at its right edge.
        assert kiv.run("const card = document.querySelector('.step-card[data-step=\"2\"]');"
                       "return [...card.querySelectorAll('*')].every(e => e.getBoundingClientRect().right"
                       " <= card.getBoundingClientRect().right + 0.5)")
        kiv.run("document.querySelector('.step-card[data-step=\"2\"]').scrollIntoView()")
        shoot(kiv, "content-card-document-fr")
        click(kiv, "EN")
        wait_for(kiv, "document.querySelector('.document-stat dt')?.textContent === 'words'", 5, "the English labels")
        kiv.run("document.querySelector('.step-card[data-step=\"2\"]').scrollIntoView()")
        shoot(kiv, "content-card-document-en")
        import_pdf(kiv, "accents.pdf")
        wait_for(kiv, "document.querySelector('.document-file-chip')?.textContent === 'accents.pdf'", 30,
                 "the second document")
        assert kiv.run("return document.querySelector('textarea.document-textarea').value") == ACCENTS
        import_pdf(kiv, "ligatures.pdf")
        wait_for(kiv, "document.querySelector('.document-file-chip')?.textContent === 'ligatures.pdf'", 30,
                 "the third document")
        assert kiv.run("return document.querySelector('textarea.document-textarea').value") == LIGATURES
